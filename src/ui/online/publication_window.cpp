#include "ui/online/publication_window.h"

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "config/json_field.h"
#include "config/path_text.h"
#include "config/settings.h"
#include "config/text.h"
#include "config/uuid.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "store/character_store.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/online/account_session.h"
#include "ui/online/online_context.h"
#include "ui/online/online_widgets.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace fs = std::filesystem;
using online_ui::text_of;

namespace {

const QString kWindowName = QStringLiteral("publication_window");

struct ChecklistLine {
    const char* key;
    const char* text;
};
constexpr ChecklistLine kChecklist[] = {
    {"name", "Character has a name"},      {"description", "Description / summary exists"},
    {"category", "Category selected"},     {"scenario", "At least one starting scenario"},
    {"image", "Character image included"},
};

config::Json object_at(const config::Json& record, const char* key) {
    return config::field_or(record, key, config::Json::object());
}

// What the upload worker reports: the submission id, or the failure.
struct UploadOutcome {
    bool ok = false;
    QString submission_id;
    QString message;
};

// The submission's `id` as text: a number is written out, anything else is none.
std::string submission_id_text(const config::Json& submission) {
    const auto it = submission.find("id");
    if (it == submission.end()) {
        return {};
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    return it->is_number_integer() ? it->dump() : std::string();
}

QString remembered_handle(const config::AppSettings& settings) {
    return QString::fromStdString(config::field_or(settings, "creator_handle", ""));
}

}  // namespace

QDialog* PublicationWindow::open_publication_application(const OnlineContext& context,
                                                         AccountSession& session,
                                                         const QString& character_id) {
    const auto found = context.characters->get_character(character_id.toStdString());
    if (!found) {
        return nullptr;
    }
    const config::Json publishing = object_at(*found, "publishing");
    if (text_of(publishing, "status") == QLatin1String("submitted") &&
        !text_of(publishing, "server_submission_id").isEmpty()) {
        dialogs::show_info(context.frame.window(), QStringLiteral("Submission pending"),
                           QStringLiteral("This character is already in Quellor's private review "
                                          "queue.\n\nSubmission ID:\n%1")
                               .arg(text_of(publishing, "server_submission_id")));
        return nullptr;
    }
    if (!session.account_known()) {
        dialogs::show_info(context.frame.window(), QStringLiteral("Sign in required"),
                           QStringLiteral("Sign in to your Quellor account before submitting a "
                                          "character for Discover."));
        context.navigator.open_account_dialog();
        return nullptr;
    }
    if (!text_of(object_at(*found, "discover_source"), "catalog_id").isEmpty()) {
        dialogs::show_info(
            context.frame.window(), QStringLiteral("Original characters only"),
            QStringLiteral("An installed Discover character cannot be submitted as a "
                           "new community character. Create or duplicate an "
                           "original character first."));
        return nullptr;
    }
    if (!text_of(object_at(*found, "review_source"), "submission_id").isEmpty()) {
        dialogs::show_info(context.frame.window(), QStringLiteral("Local review copy"),
                           QStringLiteral("This character is an Owner review copy and cannot be "
                                          "submitted as a new Discover character. Review copies "
                                          "exist only for private local testing."));
        return nullptr;
    }
    const config::Json checklist = context.characters->publication_checklist(*found);
    const store::CharacterRecord opened = *found;

    if (QDialog* open = find_open_window(context.frame.window(), kWindowName)) {
        open->close();
    }
    QDialog* window =
        new_tool_window(context.frame, kWindowName, QStringLiteral("Submit for Publication"),
                        QSize(650, 620), QSize(610, 560));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(6);
    QLabel* title = label(window, QStringLiteral("Submit for Publication"),
                          {{QStringLiteral("font"), ui_font(20, true)}});
    title->setObjectName(QStringLiteral("publication_title"));
    column->addWidget(title);
    column->addWidget(online_ui::muted_text(
        window,
        QStringLiteral("This sends the character definition and portrait to Quellor's private "
                       "review queue. It will not appear in Discover unless it is manually "
                       "approved."),
        600, QStringLiteral("publication_intro")));

    QFrame* account = online_ui::box(window, QStringLiteral("publication_account"), 12, 8,
                                     "accent_soft", "accent_soft");
    delete account->layout();
    auto* account_row = new QHBoxLayout(account);
    account_row->setContentsMargins(12, 8, 12, 8);
    account_row->setSpacing(10);
    account_row->addWidget(label(
        account, session._account_access_label().toUpper(),
        {{QStringLiteral("fg"), color("accent")}, {QStringLiteral("font"), ui_font(8, true)}}));
    account_row->addWidget(label(account, session.account_email()));
    account_row->addStretch(1);
    column->addWidget(account);

    QFrame* checks = online_ui::box(window, QStringLiteral("publication_checklist"), 14, 12);
    QStringList failed;
    for (const ChecklistLine& line : kChecklist) {
        const bool passed = config::field_or(checklist, line.key, false);
        const QString text = QString::fromUtf8(line.text);
        if (!passed) {
            failed << text;
        }
        QLabel* shown =
            label(checks, (passed ? QStringLiteral("\u2713 ") : QStringLiteral("\u2717 ")) + text,
                  {{QStringLiteral("fg"), color(passed ? "text" : "muted")}});
        shown->setObjectName(QStringLiteral("publication_check_%1").arg(QLatin1String(line.key)));
        checks->layout()->addWidget(shown);
    }
    column->addWidget(checks);

    column->addSpacing(16);
    QLineEdit* handle = online_ui::entry(window, QStringLiteral("publication_handle"), 6);
    QLabel* handle_caption = label(window, QStringLiteral("Creator name / handle"),
                                   {{QStringLiteral("font"), ui_font(10, true)}});
    handle_caption->setBuddy(handle);
    handle->setAccessibleName(QStringLiteral("Creator name / handle"));
    QString prefill = text_of(publishing, "creator_handle");
    if (prefill.isEmpty()) {
        prefill = remembered_handle(context.settings);
    }
    handle->setText(prefill);
    column->addWidget(handle_caption);
    column->addWidget(handle);
    auto* rights = new QCheckBox(
        QStringLiteral("I have the rights or permission to publish the text and image in this "
                       "character."),
        window);
    rights->setObjectName(QStringLiteral("publication_rights"));
    rights->setChecked(config::field_or(publishing, "rights_confirmed", false));
    column->addWidget(rights);
    column->addWidget(online_ui::muted_text(
        window,
        QStringLiteral("Submitted material is stored online for moderation. Your chats, personas, "
                       "and private conversation history are not included."),
        590, QStringLiteral("publication_privacy"), "muted2", 8));
    QLabel* status =
        online_ui::muted_text(window, QString(), 600, QStringLiteral("publication_status"));
    status->setAccessibleName(QStringLiteral("Status"));
    column->addWidget(status);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    QPointer<QDialog> guard(window);
    RoundedButton* cancel = button(window, QStringLiteral("Cancel"),
                                   [guard] {
                                       if (guard) {
                                           guard->close();
                                       }
                                   },
                                   false, {{QStringLiteral("bg"), color("panel2")}});
    cancel->setObjectName(QStringLiteral("publication_cancel"));
    auto submit_holder = std::make_shared<QPointer<RoundedButton>>();
    RoundedButton* submit = button(
        window, QStringLiteral("Submit"),
        [context, &session, guard, handle, rights, status, failed, opened, submit_holder] {
            if (!guard) {
                return;
            }
            const std::string handle_text = config::trim(handle->text().toStdString());
            if (!failed.isEmpty()) {
                status->setText(QStringLiteral("Complete these before submitting:\n\u2022 ") +
                                failed.join(QStringLiteral("\n\u2022 ")));
                return;
            }
            if (handle_text.empty()) {
                status->setText(QStringLiteral("Enter a creator name or handle."));
                return;
            }
            if (!rights->isChecked()) {
                status->setText(QStringLiteral("Confirm that you have the rights to publish it."));
                return;
            }
            const std::string id = config::field_or(opened, "id", "");
            store::CharacterRecord character =
                context.characters->get_character(id).value_or(opened);
            config::Json publishing_now = object_at(character, "publishing");
            publishing_now["creator_handle"] = handle_text;
            publishing_now["rights_confirmed"] = true;
            std::string client_id = config::field_or(publishing_now, "client_submission_id", "");
            if (client_id.empty()) {
                client_id = config::uuid4();
            }
            publishing_now["client_submission_id"] = client_id;
            character["publishing"] = publishing_now;
            try {
                character = context.characters->save_character(character);
            } catch (const std::exception&) {
                status->setText(
                    QStringLiteral("Submission failed: Quellor could not save the "
                                   "character."));
                return;
            }
            context.settings["creator_handle"] = handle_text;
            try {
                config::save_config(context.settings);
            } catch (const std::exception&) {
                // Only the prefill of the next application is lost.
            }
            RoundedButton* submit_button = *submit_holder;
            submit_button->configure({{QStringLiteral("text"), QStringLiteral("Uploading...")},
                                      {QStringLiteral("state"), QStringLiteral("disabled")}});
            status->setText(
                QStringLiteral("Uploading character and portrait to Quellor's private "
                               "review queue..."));
            const auto avatar = context.characters->avatar_path(character);
            const std::string avatar_text = avatar ? config::path_text(*avatar) : std::string();
            auto client = context.account_client;
            auto characters = context.characters;
            const std::string token = client->session_token();
            // A 401 signs out through the session even if this window is closed by then.
            auto report_rejected = session.rejection_report();
            run_in_background<UploadOutcome>(
                guard,
                [client, characters, character, handle_text, avatar_text, client_id, token,
                 report_rejected] {
                    UploadOutcome outcome;
                    try {
                        const config::Json reply = client->submit_character(
                            character, handle_text, fs::u8path(avatar_text), client_id, true);
                        const config::Json submission = object_at(reply, "submission");
                        const std::string server_id = submission_id_text(submission);
                        store::CharacterRecord latest =
                            characters->get_character(config::field_or(character, "id", ""))
                                .value_or(character);
                        config::Json block = object_at(latest, "publishing");
                        block["status"] = "submitted";
                        block["creator_handle"] = handle_text;
                        block["rights_confirmed"] = true;
                        block["client_submission_id"] = client_id;
                        block["server_submission_id"] = server_id;
                        block["submitted_at"] = submission.value("submitted_at", config::Json());
                        block["review_notes"] = "";
                        latest["publishing"] = block;
                        characters->save_character(latest);
                        outcome.ok = true;
                        outcome.submission_id = server_id.empty()
                                                    ? QStringLiteral("pending")
                                                    : QString::fromStdString(server_id);
                    } catch (const online::AccountError& error) {
                        outcome.message = QString::fromStdString(error.what());
                        if (error.status == 401) {
                            report_rejected(token);
                        }
                    } catch (const std::exception&) {
                        outcome.message =
                            QStringLiteral("Quellor could not record the submission.");
                    }
                    return outcome;
                },
                [&navigator = context.navigator, guard, status, submit_holder,
                 id](UploadOutcome outcome) {
                    if (outcome.ok) {
                        dialogs::show_info(guard, QStringLiteral("Submitted for review"),
                                           QStringLiteral("Your character is now in Quellor's "
                                                          "private review queue.\n\nSubmission "
                                                          "ID:\n%1")
                                               .arg(outcome.submission_id));
                        if (guard) {
                            guard->close();
                        }
                        navigator.show_character_detail(QString::fromStdString(id));
                        return;
                    }
                    status->setText(QStringLiteral("Submission failed: %1").arg(outcome.message));
                    if (RoundedButton* again = *submit_holder) {
                        again->configure({{QStringLiteral("text"), QStringLiteral("Submit")},
                                          {QStringLiteral("state"), QStringLiteral("normal")}});
                    }
                });
        },
        false);
    submit->setObjectName(QStringLiteral("publication_submit"));
    *submit_holder = submit;
    buttons->addWidget(cancel);
    buttons->addSpacing(8);
    buttons->addWidget(submit);
    column->addLayout(buttons);
    window->show();
    window->raise();
    handle->setFocus();
    return window;
}

void PublicationWindow::preview_character_in_discover(const OnlineContext& context,
                                                      const QString& character_id) {
    auto found = context.characters->get_character(character_id.toStdString());
    if (!found) {
        return;
    }
    const QString own = text_of(object_at(*found, "publishing"), "creator_handle");
    if (own.isEmpty()) {
        QString handle = remembered_handle(context.settings);
        if (handle.isEmpty()) {
            handle = QStringLiteral("Local Creator");
        }
        const config::Json publishing = object_at(*found, "publishing");
        if (auto updated = context.characters->set_publication_status(
                character_id.toStdString(), config::field_or(publishing, "status", "private"),
                handle.toStdString())) {
            found = std::move(updated);
        }
    }
    context.discover->add_local_preview(*found);
    context.navigator.show_discover_page();
}

}  // namespace quellor::ui
