#include "ui/online/review_booth.h"

#include <filesystem>
#include <utility>

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QVBoxLayout>

#include "chat/chat_setup.h"
#include "config/clock.h"
#include "config/json_field.h"
#include "config/path_text.h"
#include "config/text.h"
#include "online/account_client.h"
#include "online/review_portrait_cache.h"
#include "store/character_store.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/online/account_session.h"
#include "ui/online/online_widgets.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace fs = std::filesystem;
using online_ui::text_of;

namespace {

const QStringList kFilters{QStringLiteral("Pending"), QStringLiteral("Published"),
                           QStringLiteral("Rejected"), QStringLiteral("All")};

struct QueueOutcome {
    std::optional<config::Json> reply;
    QString message;
};

struct DetailOutcome {
    std::string id;
    std::optional<config::Json> submission;
    QString portrait;
    QString message;
};

struct DecisionOutcome {
    bool ok = false;
    config::Json reply;
    QString message;
    // The submission changed after the owner opened it: nothing was decided.
    bool changed = false;
};

// The message of a failed review call; a 401 also signs out through the session, whatever
// became of the page that asked.
QString review_failure(const online::AccountError& error, const std::string& token,
                       const AccountSession::RejectionReport& report_rejected) {
    if (error.status == 401) {
        report_rejected(token);
    }
    return QString::fromStdString(error.what());
}

struct CopyOutcome {
    std::optional<config::Json> copy;
    QString message;
};

// Portrait fetches through the account client; an error gives no bytes.
std::function<online::PortraitBytes()> portrait_fetch(std::shared_ptr<online::AccountClient> client,
                                                      std::string id) {
    return [client = std::move(client), id = std::move(id)] {
        const auto reply = client->review_submission_portrait(id);
        return online::PortraitBytes{reply.data, reply.content_type};
    };
}

// The portrait the service holds for a submission now; no bytes when it has none (404).
online::PortraitBytes current_portrait(const online::AccountClient& client, const std::string& id) {
    try {
        const auto reply = client.review_submission_portrait(id);
        return {reply.data, reply.content_type};
    } catch (const online::AccountError& error) {
        if (error.status != 404) {
            throw;
        }
        return {};
    }
}

// A row's or submission's identifier (text only).
std::string id_of(const config::Json& record) {
    return text_of(record, "id").toStdString();
}

// "pending_review" -> "Pending Review".
// A service time as the Chats page shows times ("Today at 9:05 PM", "Mar 5, 2024"); the text
// as it came when it is no time, `fallback` when there is none.
QString shown_time(const config::Json& object, const char* key, const QString& fallback = {}) {
    const QString raw = text_of(object, key, fallback);
    const auto value = object.is_object() ? object.find(key) : object.end();
    if (value == object.end()) {
        return raw;
    }
    const std::string label = chat::conversation_updated_label(*value, config::now());
    return label.empty() ? raw : QString::fromStdString(label);
}

QString displayed(const QString& raw) {
    QStringList words = QString(raw)
                            .replace(QLatin1Char('_'), QLatin1Char(' '))
                            .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString& word : words) {
        word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(QLatin1Char(' '));
}

QString initials_from(const QString& name) {
    const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString letters;
    for (int i = 0; i < words.size() && i < 2; ++i) {
        letters += words[i].left(1).toUpper();
    }
    return letters.isEmpty() ? QStringLiteral("?") : letters;
}

// A text value for a section: trimmed text, or a list as "• item" lines.
QString section_value(const config::Json& value) {
    if (value.is_string()) {
        return QString::fromStdString(config::trim(value.get<std::string>()));
    }
    if (value.is_array()) {
        QStringList lines;
        for (const config::Json& item : value) {
            const QString text = item.is_string()
                                     ? QString::fromStdString(config::trim(item.get<std::string>()))
                                     : QString::fromStdString(item.dump());
            if (!text.isEmpty()) {
                lines << QStringLiteral("\u2022 ") + text;
            }
        }
        return lines.join(QLatin1Char('\n'));
    }
    return {};
}

QLabel* bold(QWidget* parent, const QString& text, int points, const QString& name,
             const char* colour = "text") {
    QLabel* shown = label(
        parent, text,
        {{QStringLiteral("font"), ui_font(points, true)}, {QStringLiteral("fg"), color(colour)}});
    shown->setObjectName(name);
    shown->setWordWrap(true);
    return shown;
}

void _review_text_section(QVBoxLayout* column, QWidget* parent, const QString& title,
                          const QString& value) {
    if (value.isEmpty()) {
        return;
    }
    QFrame* box = online_ui::box(parent, QStringLiteral("review_section"), 14, 12);
    box->setAccessibleName(title);
    box->layout()->addWidget(bold(box, title, 11, QStringLiteral("review_section_title")));
    box->layout()->addWidget(
        online_ui::muted_text(box, value, 700, QStringLiteral("review_section_value")));
    column->addWidget(box);
    column->addSpacing(10);
}

}  // namespace

ReviewBooth::ReviewBooth(QObject* parent, OnlineContext context, AccountSession& session)
    : QObject(parent), context_(std::move(context)), session_(session) {}

void ReviewBooth::show_review_submissions_page() {
    QWidget* host = context_.frame.prepare_app_page(QStringLiteral("Review"));
    context_.frame.record_navigation(QStringLiteral("show_review_submissions_page"));
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("review_page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 22, 28, 22);
    column->setSpacing(0);
    host->layout()->addWidget(page);

    auto* header = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    titles->setSpacing(4);
    titles->addWidget(
        bold(page, QStringLiteral("Review Submissions"), 22, QStringLiteral("page_title")));
    titles->addWidget(online_ui::muted_text(
        page,
        QStringLiteral("Owner-only review booth for reading, locally testing, approving, or "
                       "rejecting community character submissions."),
        760, QStringLiteral("review_subtitle")));
    header->addLayout(titles, 1);
    header->addSpacing(12);
    QFrame* badge =
        online_ui::box(page, QStringLiteral("review_badge"), 10, 6, "accent_soft", "accent_soft");
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badge->layout()->addWidget(
        bold(badge, QStringLiteral("OWNER"), 9, QStringLiteral("review_badge_text"), "accent"));
    header->addWidget(badge, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addSpacing(10);

    AccountSession& session = session_;
    queue_list_ = nullptr;
    queue_status_ = nullptr;
    detail_ = nullptr;
    if (!session.account_known() || !session._is_owner()) {
        column->addSpacing(8);
        QFrame* box = online_ui::box(page, QStringLiteral("review_gate"), 22, 22);
        if (!session.account_known()) {
            box->layout()->addWidget(
                bold(box, QStringLiteral("Sign in to the Owner account to open the Review Booth."),
                     13, QStringLiteral("review_gate_text")));
            static_cast<QVBoxLayout*>(box->layout())->addSpacing(14);
            RoundedButton* sign_in = button(
                box, QStringLiteral("Sign In"),
                [this] { context_.navigator.open_account_dialog(); }, true);
            sign_in->setObjectName(QStringLiteral("review_sign_in"));
            box->layout()->addWidget(sign_in);
            box->layout()->setAlignment(sign_in, Qt::AlignLeft);
        } else {
            box->layout()->addWidget(bold(box, QStringLiteral("Owner authority required"), 14,
                                          QStringLiteral("review_gate_text"), "danger"));
        }
        column->addWidget(box);
        column->addStretch(1);
        return;
    }

    auto* controls = new QHBoxLayout();
    controls->setContentsMargins(0, 4, 0, 10);
    controls->addWidget(
        bold(page, QStringLiteral("Queue"), 9, QStringLiteral("review_queue_caption"), "muted"));
    controls->addSpacing(8);
    auto* filter = new QComboBox(page);
    filter->setObjectName(QStringLiteral("review_filter"));
    filter->setAccessibleName(QStringLiteral("Queue"));
    filter->addItems(kFilters);
    filter->setMinimumContentsLength(13);
    for (int i = 0; i < kFilters.size(); ++i) {
        if (kFilters[i].toLower() == review_status_filter) {
            filter->setCurrentIndex(i);
        }
    }
    controls->addWidget(filter);
    controls->addSpacing(12);
    QLabel* status =
        label(page, QString(),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("font"), ui_font(9)}});
    status->setObjectName(QStringLiteral("review_queue_status"));
    status->setAccessibleName(QStringLiteral("Queue status"));
    controls->addWidget(status, 1);
    RoundedButton* refresh =
        button(page, QStringLiteral("Refresh"), [this] { _refresh_review_queue(); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), 5}});
    refresh->setObjectName(QStringLiteral("review_refresh"));
    controls->addWidget(refresh);
    column->addLayout(controls);
    queue_status_ = status;

    auto* split = new QSplitter(Qt::Horizontal, page);
    split->setObjectName(QStringLiteral("review_split"));
    split->setHandleWidth(5);
    split->setChildrenCollapsible(false);
    QFrame* queue_panel = online_ui::box(split, QStringLiteral("review_queue_panel"), 10, 10);
    queue_panel->setMinimumWidth(290);
    queue_panel->layout()->addWidget(bold(queue_panel, QStringLiteral("SUBMISSIONS"), 8,
                                          QStringLiteral("review_queue_heading"), "muted"));
    auto* list = new QListWidget(queue_panel);
    list->setObjectName(QStringLiteral("review_queue_list"));
    list->setAccessibleName(QStringLiteral("Submissions"));
    list->setFont(ui_font(10));
    list->setStyleSheet(
        QStringLiteral("QListWidget { background: %1; color: %2; border: none; } "
                       "QListWidget::item:selected { background: %3; color: %2; }")
            .arg(color("panel").name(), color("text").name(), color("selected").name()));
    queue_panel->layout()->addWidget(list);
    auto* detail = new QFrame(split);
    detail->setObjectName(QStringLiteral("review_detail"));
    detail->setStyleSheet(
        QStringLiteral("QFrame#review_detail { background: %1; border: 1px solid %2; }")
            .arg(color("bg").name(), color("border").name()));
    detail->setMinimumWidth(520);
    split->addWidget(queue_panel);
    split->addWidget(detail);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({355, 800});
    column->addWidget(split, 1);
    queue_list_ = list;
    detail_ = detail;

    connect(list, &QListWidget::itemSelectionChanged, this, [this] {
        if (!filling_list_) {
            _review_queue_selected();
        }
    });
    connect(filter, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        const QString value = text.toLower();
        review_status_filter = kFilters.contains(text) ? value : QStringLiteral("pending");
        review_selected_submission_id.reset();
        _refresh_review_queue();
    });
    _render_review_empty_detail(QStringLiteral("Select a submission to inspect it."));
    _refresh_review_queue();
}

void ReviewBooth::_render_review_empty_detail(const QString& message) {
    if (!detail_) {
        return;
    }
    ++form_serial_;
    clear_children(detail_);
    delete detail_->layout();
    auto* layout = new QVBoxLayout(detail_);
    layout->addStretch(45);
    QLabel* text = label(detail_, message,
                         {{QStringLiteral("fg"), color("muted")},
                          {QStringLiteral("font"), ui_font(11)},
                          {QStringLiteral("wraplength"), 560}});
    text->setObjectName(QStringLiteral("review_detail_message"));
    text->setAlignment(Qt::AlignCenter);
    make_selectable(text);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    layout->addStretch(55);
}

void ReviewBooth::_refresh_review_queue() {
    if (!session_._is_owner() || !queue_list_) {
        return;
    }
    filling_list_ = true;
    queue_list_->clear();
    queue_list_->addItem(QStringLiteral("Loading review queue\u2026"));
    filling_list_ = false;
    // The rows of the last reply no longer match the list: a click now selects nothing.
    review_submission_rows.clear();
    if (queue_status_) {
        queue_status_->setText(QStringLiteral("Contacting %1\u2026").arg(online_ui::site_name()));
    }
    auto client = context_.account_client;
    const std::string token = client->session_token();
    auto report_rejected = session_.rejection_report();
    const std::string filter = review_status_filter.toStdString();
    run_in_background<QueueOutcome>(
        queue_list_,
        [client, filter, token, report_rejected] {
            QueueOutcome outcome;
            try {
                outcome.reply = client->review_submissions(filter);
            } catch (const online::AccountError& error) {
                outcome.message = review_failure(error, token, report_rejected);
            } catch (const std::exception&) {
                outcome.message = QStringLiteral("The review queue could not be read.");
            }
            return outcome;
        },
        [this](QueueOutcome outcome) {
            if (outcome.reply) {
                _render_review_queue_result(*outcome.reply);
            } else {
                _render_review_queue_error(outcome.message);
            }
        });
}

void ReviewBooth::_render_review_queue_error(const QString& message) {
    review_submission_rows.clear();
    if (queue_list_) {
        filling_list_ = true;
        queue_list_->clear();
        queue_list_->addItem(QStringLiteral("Review queue unavailable"));
        filling_list_ = false;
    }
    if (queue_status_) {
        queue_status_->setText(message);
    }
    _render_review_empty_detail(QStringLiteral("The Review Booth could not load the queue.\n\n") +
                                message);
    Q_EMIT queue_rendered();
}

void ReviewBooth::_render_review_queue_result(const config::Json& reply) {
    if (!queue_list_) {
        return;
    }
    review_submission_rows.clear();
    const auto rows = reply.find("submissions");
    if (rows != reply.end() && rows->is_array()) {
        for (const config::Json& row : *rows) {
            if (row.is_object()) {
                review_submission_rows.push_back(row);
            }
        }
    }
    filling_list_ = true;
    queue_list_->clear();
    if (review_submission_rows.empty()) {
        queue_list_->addItem(QStringLiteral("No submissions in this view"));
    }
    for (const config::Json& row : review_submission_rows) {
        queue_list_->addItem(QStringLiteral("[%1]  %2  \u00b7  %3")
                                 .arg(text_of(row, "status", QStringLiteral("pending")).toUpper(),
                                      text_of(row, "character_name", QStringLiteral("Unnamed")),
                                      text_of(row, "creator_handle", QStringLiteral("Unknown"))));
    }
    filling_list_ = false;
    const config::Json counts = reply.value("counts", config::Json::object());
    auto count = [&counts](const char* key) {
        const auto it = counts.is_object() ? counts.find(key) : counts.end();
        return it != counts.end() && it->is_number() ? it->get<long long>() : 0LL;
    };
    if (queue_status_) {
        queue_status_->setText(
            QStringLiteral("Pending %1   \u00b7   Published %2   \u00b7   Rejected %3")
                .arg(count("pending"))
                .arg(count("published"))
                .arg(count("rejected")));
    }
    if (review_submission_rows.empty()) {
        _render_review_empty_detail(QStringLiteral("There are no submissions in this queue."));
        Q_EMIT queue_rendered();
        return;
    }
    int target = 0;
    for (std::size_t i = 0; i < review_submission_rows.size(); ++i) {
        if (review_selected_submission_id &&
            id_of(review_submission_rows[i]) == *review_selected_submission_id) {
            target = static_cast<int>(i);
        }
    }
    filling_list_ = true;
    queue_list_->setCurrentRow(target);
    queue_list_->scrollToItem(queue_list_->item(target));
    filling_list_ = false;
    Q_EMIT queue_rendered();
    _review_load_submission(id_of(review_submission_rows[static_cast<std::size_t>(target)]));
}

void ReviewBooth::_review_queue_selected() {
    if (!queue_list_) {
        return;
    }
    const auto selected = queue_list_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const int row = queue_list_->row(selected.first());
    if (row < 0 || static_cast<std::size_t>(row) >= review_submission_rows.size()) {
        return;
    }
    _review_load_submission(id_of(review_submission_rows[static_cast<std::size_t>(row)]));
}

void ReviewBooth::_review_load_submission(const std::string& submission_id) {
    if (submission_id.empty() || !session_._is_owner()) {
        return;
    }
    review_selected_submission_id = submission_id;
    _render_review_empty_detail(QStringLiteral("Loading submission\u2026"));
    auto client = context_.account_client;
    const std::string token = client->session_token();
    auto report_rejected = session_.rejection_report();
    run_in_background<DetailOutcome>(
        this,
        [client, submission_id, token, report_rejected] {
            DetailOutcome outcome;
            outcome.id = submission_id;
            try {
                const config::Json reply = client->review_submission_detail(submission_id);
                const auto it = reply.find("submission");
                outcome.submission =
                    it != reply.end() && it->is_object() ? *it : config::Json::object();
                // Keyed by revision: a resubmission's portrait is never the old one.
                outcome.portrait = qs_path(
                    online::_review_portrait_path(online::review_portrait_key(*outcome.submission),
                                                  portrait_fetch(client, submission_id)));
            } catch (const online::AccountError& error) {
                outcome.message = review_failure(error, token, report_rejected);
            } catch (const std::exception&) {
                outcome.message = QStringLiteral("The submission could not be read.");
            }
            return outcome;
        },
        [this](DetailOutcome outcome) {
            if (review_selected_submission_id != outcome.id) {
                return;  // a later selection has won
            }
            if (!outcome.submission) {
                _render_review_empty_detail(QStringLiteral("Could not load this submission.\n\n") +
                                            outcome.message);
                return;
            }
            _render_review_submission_detail(*outcome.submission, outcome.portrait);
        });
}

void ReviewBooth::_render_review_submission_detail(const config::Json& submission,
                                                   const QString& portrait_path) {
    if (!detail_ || id_of(submission) != review_selected_submission_id.value_or("")) {
        return;
    }
    // A notice left for this submission by a refused decision is shown once, on this drawing.
    QString notice;
    if (review_notice_ && review_notice_->first == id_of(submission)) {
        notice = review_notice_->second;
    }
    review_notice_.reset();
    ++form_serial_;
    clear_children(detail_);
    delete detail_->layout();
    QWidget* inner = make_scrollable_page(detail_);
    auto* body = new QWidget(inner);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(0);
    inner->layout()->addWidget(body);

    const QString name = text_of(submission, "character_name", QStringLiteral("Unnamed"));
    const QString status = displayed(text_of(submission, "status", QStringLiteral("pending")));
    auto* top = new QHBoxLayout();
    top->setSpacing(16);
    PictureFrame* portrait =
        avatar_widget(body, nullptr, portrait_path, 124,
                      initials_from(text_of(submission, "character_name")), color("panel2"));
    portrait->setObjectName(QStringLiteral("review_detail_portrait"));
    portrait->setAccessibleName(QStringLiteral("Portrait"));
    top->addWidget(portrait, 0, Qt::AlignTop);
    auto* facts = new QVBoxLayout();
    facts->setSpacing(2);
    facts->addWidget(bold(body, name, 20, QStringLiteral("review_detail_name")));
    facts->addWidget(online_ui::muted_text(
        body,
        QStringLiteral("%1  \u00b7  %2  \u00b7  by %3")
            .arg(text_of(submission, "category", QStringLiteral("Other")), status,
                 text_of(submission, "creator_handle", QStringLiteral("Unknown"))),
        600, QStringLiteral("review_detail_byline")));
    const QString unknown = QStringLiteral("Unknown");
    for (const QString& line :
         {QStringLiteral("Account: ") + text_of(submission, "email", unknown),
          QStringLiteral("Submitted: ") + shown_time(submission, "submitted_at", unknown),
          QStringLiteral("Client: ") + text_of(submission, "client_version", unknown),
          QStringLiteral("Rights confirmed: ") +
              (config::is_truthy(submission.contains("rights_confirmed")
                                     ? submission["rights_confirmed"]
                                     : config::Json())
                   ? QStringLiteral("Yes")
                   : QStringLiteral("No"))}) {
        facts->addWidget(online_ui::muted_text(body, line, 600,
                                               QStringLiteral("review_detail_fact"), "muted2", 8));
    }
    facts->addSpacing(10);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(7);
    const config::Json copy = submission;
    RoundedButton* test =
        button(body, QStringLiteral("Test in Chat"),
               [this, copy, portrait_path] { open_review_in_chat(copy, portrait_path); }, true,
               {{QStringLiteral("pady"), 5}});
    test->setObjectName(QStringLiteral("review_test_in_chat"));
    RoundedButton* raw = button(
        body, QStringLiteral("Raw Definition"), [this, copy] { open_review_raw_definition(copy); },
        false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), 5}});
    raw->setObjectName(QStringLiteral("review_raw_definition"));
    actions->addWidget(test);
    actions->addWidget(raw);
    actions->addStretch(1);
    facts->addLayout(actions);
    top->addLayout(facts, 1);
    column->addLayout(top);
    column->addSpacing(12);

    const config::Json character = submission.value("character", config::Json::object());
    auto value_of = [&character](const char* key) {
        return character.is_object() && character.contains(key) ? section_value(character[key])
                                                                : QString();
    };
    const QString summary = value_of("summary");
    const QString description = value_of("description");
    _review_text_section(column, body, QStringLiteral("Summary"),
                         summary.isEmpty() ? description : summary);
    if (description != summary) {
        _review_text_section(column, body, QStringLiteral("Creator Description"), description);
    }
    _review_text_section(column, body, QStringLiteral("Personality"), value_of("personality"));
    _review_text_section(column, body, QStringLiteral("Background"), value_of("background"));
    _review_text_section(column, body, QStringLiteral("Speech & Mannerisms"),
                         value_of("speech_style"));
    _review_text_section(column, body, QStringLiteral("Relationship to User"),
                         value_of("relationship_to_user"));
    _review_text_section(column, body, QStringLiteral("Behavior Rules"),
                         value_of("behavior_rules"));

    const auto scenarios = character.is_object() ? character.find("scenarios") : character.end();
    if (character.is_object() && scenarios != character.end() && scenarios->is_array() &&
        !scenarios->empty()) {
        QFrame* box = online_ui::box(body, QStringLiteral("review_scenarios"), 14, 12);
        box->layout()->setSpacing(9);
        box->layout()->addWidget(bold(box, QStringLiteral("Starting Scenarios"), 11,
                                      QStringLiteral("review_section_title")));
        for (const config::Json& scenario : *scenarios) {
            auto* one = new QWidget(box);
            auto* lines = new QVBoxLayout(one);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(2);
            lines->addWidget(bold(one, text_of(scenario, "title", QStringLiteral("Scenario")), 9,
                                  QStringLiteral("review_scenario_title")));
            lines->addWidget(online_ui::muted_text(one, text_of(scenario, "setup"), 700,
                                                   QStringLiteral("review_scenario_setup"), "muted",
                                                   9));
            const QString opening = QString::fromStdString(
                config::trim(text_of(scenario, "opening_message").toStdString()));
            if (!opening.isEmpty()) {
                lines->addWidget(
                    online_ui::muted_text(one, QStringLiteral("Opening: ") + opening, 700,
                                          QStringLiteral("review_scenario_opening"), "muted2", 8));
            }
            box->layout()->addWidget(one);
        }
        column->addWidget(box);
        column->addSpacing(10);
    }

    const auto events = submission.find("review_events");
    if (events != submission.end() && events->is_array() && !events->empty()) {
        QFrame* box = online_ui::box(body, QStringLiteral("review_history"), 14, 12);
        box->layout()->setSpacing(6);
        box->layout()->addWidget(bold(box, QStringLiteral("Review History"), 11,
                                      QStringLiteral("review_section_title")));
        for (const config::Json& event : *events) {
            QString text = displayed(text_of(event, "action", QStringLiteral("review"))) +
                           QStringLiteral("  \u00b7  ") + shown_time(event, "created_at");
            const QString notes = text_of(event, "review_notes");
            if (!notes.isEmpty()) {
                text += QLatin1Char('\n') + notes;
            }
            box->layout()->addWidget(
                online_ui::muted_text(box, text, 700, QStringLiteral("review_event"), "muted", 8));
        }
        column->addWidget(box);
        column->addSpacing(10);
    }
    if (status != QLatin1String("Pending")) {
        _review_text_section(column, body, QStringLiteral("Review Notes"),
                             section_value(submission.value("review_notes", config::Json())));
    }

    const QString raw_status = text_of(submission, "status");
    if (raw_status != QLatin1String("pending")) {
        QFrame* done = online_ui::box(body, QStringLiteral("review_complete"), 14, 12,
                                      "accent_soft", "accent_soft");
        done->layout()->addWidget(bold(done,
                                       QStringLiteral("Review complete \u00b7 %1").arg(status), 10,
                                       QStringLiteral("review_complete_text"), "accent"));
        if (!notice.isEmpty()) {
            done->layout()->addWidget(online_ui::muted_text(
                done, notice, 700, QStringLiteral("review_decision_status"), "muted", 8));
        }
        const QString slug = text_of(submission, "published_character_id");
        if (!slug.isEmpty()) {
            done->layout()->addWidget(
                online_ui::muted_text(done, QStringLiteral("Discover slug: ") + slug, 700,
                                      QStringLiteral("review_complete_slug"), "muted", 8));
        }
        column->addWidget(done);
        column->addSpacing(18);
        Q_EMIT detail_rendered();
        return;
    }

    QFrame* form =
        online_ui::box(body, QStringLiteral("review_decision"), 14, 12, "panel", "accent");
    auto* form_layout = static_cast<QVBoxLayout*>(form->layout());
    form_layout->addWidget(
        bold(form, QStringLiteral("Owner Decision"), 12, QStringLiteral("review_decision_title")));
    form_layout->addWidget(online_ui::muted_text(
        form,
        QStringLiteral(
            "Approval publishes immediately to Discover. Rejection notes are required and "
            "remain attached to the submission."),
        700, QStringLiteral("review_decision_note"), "muted", 9));
    auto* tier_row = new QHBoxLayout();
    QLabel* tier_caption =
        bold(form, QStringLiteral("Publish as"), 9, QStringLiteral("review_tier_caption"), "muted");
    tier_caption->setWordWrap(false);
    auto* tier = new QComboBox(form);
    tier->setObjectName(QStringLiteral("review_tier"));
    tier->setAccessibleName(QStringLiteral("Publish as"));
    tier->addItem(QStringLiteral("Discover"), QStringLiteral("discover"));
    tier->addItem(QStringLiteral("Free"), QStringLiteral("free"));
    tier->setMinimumContentsLength(18);
    tier_caption->setBuddy(tier);
    tier_row->addWidget(tier_caption);
    tier_row->addSpacing(8);
    tier_row->addWidget(tier);
    tier_row->addStretch(1);
    form_layout->addLayout(tier_row);
    QLabel* notes_caption =
        bold(form, QStringLiteral("Review notes"), 9, QStringLiteral("review_notes_caption"));
    auto* notes = new QPlainTextEdit(form);
    notes->setObjectName(QStringLiteral("review_notes"));
    notes->setAccessibleName(QStringLiteral("Review notes"));
    notes->setTabChangesFocus(true);
    notes->setFont(ui_font(9));
    notes->setFixedHeight(QFontMetrics(ui_font(9)).lineSpacing() * 5 + 16);
    notes->setStyleSheet(
        QStringLiteral(
            "QPlainTextEdit { background: %1; color: %2; border: none; padding: 7px 9px; }")
            .arg(color("input").name(), color("text").name()));
    notes_caption->setBuddy(notes);
    form_layout->addWidget(notes_caption);
    form_layout->addWidget(notes);
    QLabel* decision_status = online_ui::muted_text(
        form, QString(), 700, QStringLiteral("review_decision_status"), "muted", 8);
    decision_status->setAccessibleName(QStringLiteral("Decision status"));
    form_layout->addWidget(decision_status);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    RoundedButton* reject = button(
        form, QStringLiteral("Reject"),
        [this, copy, portrait_path] { _review_send_decision(copy, false, portrait_path); }, false,
        {{QStringLiteral("bg"), color("panel2")},
         {QStringLiteral("fg"), color("danger")},
         {QStringLiteral("pady"), 6}});
    reject->setObjectName(QStringLiteral("review_reject"));
    RoundedButton* approve =
        button(form, QStringLiteral("Approve & Publish"),
               [this, copy, portrait_path] { _review_send_decision(copy, true, portrait_path); },
               true, {{QStringLiteral("pady"), 6}});
    approve->setObjectName(QStringLiteral("review_approve"));
    buttons->addWidget(reject);
    buttons->addSpacing(8);
    buttons->addWidget(approve);
    form_layout->addLayout(buttons);
    column->addWidget(form);
    column->addSpacing(18);
    if (!notice.isEmpty()) {
        decision_status->setText(notice);
    }
    notes_ = notes;
    tier_ = tier;
    decision_status_ = decision_status;
    approve_ = approve;
    reject_ = reject;
    Q_EMIT detail_rendered();
}

void ReviewBooth::_review_send_decision(const config::Json& submission, bool approve,
                                        const QString& shown_portrait) {
    auto* notes_edit = qobject_cast<QPlainTextEdit*>(notes_.data());
    const std::string notes =
        notes_edit ? config::trim(notes_edit->toPlainText().toStdString()) : std::string();
    if (!approve && notes.empty()) {
        if (decision_status_) {
            decision_status_->setText(QStringLiteral("Enter review notes before rejecting."));
        }
        return;
    }
    const QString name = text_of(submission, "character_name");
    const bool asked =
        approve ? dialogs::ask_yes_no(
                      context_.frame.window(), QStringLiteral("Publish character"),
                      QStringLiteral("Publish %1 to Discover now?")
                          .arg(name.isEmpty() ? QStringLiteral("this character") : name))
                : dialogs::ask_yes_no(
                      context_.frame.window(), QStringLiteral("Reject submission"),
                      QStringLiteral("Reject %1?\n\nThe creator will retain the review notes.")
                          .arg(name.isEmpty() ? QStringLiteral("this submission") : name));
    if (!asked) {
        return;
    }
    set_decision_enabled(false);
    if (decision_status_) {
        decision_status_->setText(approve ? QStringLiteral("Publishing to Discover\u2026")
                                          : QStringLiteral("Recording rejection\u2026"));
    }
    const std::string tier =
        tier_ ? tier_->currentData().toString().toStdString() : std::string("discover");
    const std::string id = id_of(submission);
    const online::ReviewPortraitKey key = online::review_portrait_key(submission);
    std::optional<fs::path> shown;
    if (!shown_portrait.isEmpty()) {
        shown = config::path_from_text(shown_portrait.toStdString());
    }
    auto client = context_.account_client;
    const std::string token = client->session_token();
    auto report_rejected = session_.rejection_report();
    const int form = form_serial_;
    run_in_background<DecisionOutcome>(
        this,
        [client, id, key, shown, approve, notes, tier, token, report_rejected] {
            DecisionOutcome outcome;
            try {
                // Approval publishes the portrait the service holds: it must be the one shown.
                if (approve &&
                    !online::shown_portrait_is_current(shown, current_portrait(*client, id))) {
                    online::forget_review_portrait(key);
                    outcome.changed = true;
                    outcome.message = QStringLiteral(
                        "The portrait changed after you opened this submission. Review the new "
                        "portrait before approving.");
                    return outcome;
                }
                outcome.reply =
                    client->review_decision(id, approve ? "approve" : "reject", notes, tier);
                outcome.ok = true;
            } catch (const online::AccountError& error) {
                outcome.message = review_failure(error, token, report_rejected);
                outcome.changed = error.status == 409 && error.code == "SUBMISSION_CHANGED";
            } catch (const std::exception&) {
                outcome.message = QStringLiteral("The decision could not be recorded.");
            }
            return outcome;
        },
        [this, approve, id, name, form](DecisionOutcome outcome) {
            // The form the decision was sent from, if the owner is still on it.
            const bool on_its_form =
                form == form_serial_ && decision_status_ && review_selected_submission_id == id;
            if (outcome.ok) {
                const config::Json published =
                    outcome.reply.value("published_character", config::Json::object());
                dialogs::show_info(
                    context_.frame.window(), QStringLiteral("Review saved"),
                    approve ? QStringLiteral("Published to Discover.\n\nSlug: %1")
                                  .arg(text_of(published, "slug", QStringLiteral("published")))
                            : QStringLiteral("Submission rejected."));
                _refresh_review_queue();
            } else if (!on_its_form) {
                // Another submission is open now: its form is not the place for this.
                dialogs::show_error(context_.frame.window(), QStringLiteral("Review failed"),
                                    QStringLiteral("The decision on %1 was not recorded.\n\n%2")
                                        .arg(name.isEmpty() ? QStringLiteral("a submission") : name,
                                             outcome.message));
                if (outcome.changed) {
                    _refresh_review_queue();
                }
            } else if (outcome.changed) {
                // Show the submission as it is now, with the message on its form.
                review_notice_ = {id, QStringLiteral("Review failed: ") + outcome.message};
                _refresh_review_queue();
            } else {
                decision_status_->setText(QStringLiteral("Review failed: ") + outcome.message);
                set_decision_enabled(true);
            }
            Q_EMIT decision_finished();
        });
}

void ReviewBooth::set_decision_enabled(bool enabled) {
    for (QWidget* widget : {approve_.data(), reject_.data()}) {
        if (auto* shown = qobject_cast<RoundedButton*>(widget)) {
            shown->configure(QStringLiteral("state"),
                             enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
        }
    }
}

void ReviewBooth::open_review_in_chat(const config::Json& submission,
                                      const QString& portrait_path) {
    if (!session_._is_owner()) {
        dialogs::show_error(
            context_.frame.window(), QStringLiteral("Owner authority required"),
            QStringLiteral("Only the Owner can create a local submission review copy."));
        return;
    }
    const std::string id = config::trim(id_of(submission));
    const config::Json character = submission.value("character", config::Json::object());
    if (id.empty() || !character.is_object() || character.empty()) {
        dialogs::show_error(
            context_.frame.window(), QStringLiteral("Review copy unavailable"),
            QStringLiteral("This submission does not contain a usable character definition."));
        return;
    }
    const std::string creator = config::field_or(submission, "creator_handle", "");
    const online::ReviewPortraitKey key = online::review_portrait_key(submission);
    auto client = context_.account_client;
    auto characters = context_.characters;
    const std::string given = portrait_path.toStdString();
    run_in_background<CopyOutcome>(
        this,
        [client, characters, id, character, creator, given, key] {
            CopyOutcome outcome;
            try {
                std::optional<fs::path> portrait;
                if (!given.empty()) {
                    portrait = fs::u8path(given);
                } else {
                    portrait = online::_review_portrait_path(key, portrait_fetch(client, id));
                }
                outcome.copy = characters->save_review_copy(character, id, creator, portrait);
            } catch (const std::exception& error) {
                outcome.message = QString::fromStdString(error.what());
            }
            return outcome;
        },
        [this](CopyOutcome outcome) {
            if (!outcome.copy) {
                dialogs::show_error(context_.frame.window(),
                                    QStringLiteral("Could not create review copy"),
                                    outcome.message);
                return;
            }
            context_.navigator.start_new_chat(outcome.copy->value("id", std::string()));
        });
}

QDialog* ReviewBooth::open_review_raw_definition(const config::Json& submission) {
    QDialog* window =
        new_tool_window(context_.frame, QStringLiteral("review_raw_window"),
                        QStringLiteral("Raw Submission \u2014 ") +
                            text_of(submission, "character_name", QStringLiteral("Character")),
                        QSize(820, 700), QSize(650, 520));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(8);
    column->addWidget(bold(window, QStringLiteral("Raw Character Definition"), 18,
                           QStringLiteral("review_raw_title")));
    auto* text = new QPlainTextEdit(window);
    text->setObjectName(QStringLiteral("review_raw_text"));
    text->setAccessibleName(QStringLiteral("Raw Character Definition"));
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(mono_font(9));
    text->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 10px; }")
            .arg(color("input").name(), color("text").name()));
    const config::Json character = submission.value("character", config::Json::object());
    text->setPlainText(QString::fromStdString(
        character.dump(2, ' ', false, config::Json::error_handler_t::replace)));
    column->addWidget(text, 1);
    QPointer<QDialog> guard(window);
    RoundedButton* close = button(
        window, QStringLiteral("Close"),
        [guard] {
            if (guard) {
                guard->close();
            }
        },
        true);
    close->setObjectName(QStringLiteral("review_raw_close"));
    column->addWidget(close, 0, Qt::AlignRight);
    window->show();
    text->setFocus();
    return window;
}

}  // namespace quellor::ui
