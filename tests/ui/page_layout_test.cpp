// Every page and tool window at a small and a large main window: no visible label is cut off.
// A word-wrapped label must get the height its text needs at its width, and a one-line label
// its whole text (or an ellipsis it chose itself). Every visible scrollbar is drawn in the
// theme's colours.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "app/quellor_app.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "dev_service/dev_service.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/online/account_session.h"
#include "ui/online/discover_page.h"
#include "ui/online/review_booth.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using namespace quellor;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
namespace dialogs = quellor::ui::dialogs;

namespace {

// The service is set up with this pair and the sign-in form is filled with it, so both uses must
// keep the same values.
constexpr const char* OWNER = "owner@dev.test";
constexpr const char* OWNER_PASSWORD = "owner-password-1";
// An upper limit for each wait, not a delay: the QTRY macros go on as soon as their condition
// holds, so the full time is spent only on a failure.
constexpr int WAIT_MS = 15000;

// Handling one event can post more, such as a new layout request after a resize, so a single pass
// could leave old geometry to be measured. The number of rounds is fixed: content that arrives
// later from the service must be waited for before calling this.
void settle() {
    for (int i = 0; i < 4; ++i) {
        quellor::testing::flush_deletions();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Where a widget sits, for the failure message: its name (a label's text when it has none)
// and its owners' names.
QString describe(const QWidget* shown) {
    // The cast gives null for anything but a label, so an unnamed scrollbar is described by its
    // class name.
    const auto* text = qobject_cast<const QLabel*>(shown);
    QString where = !shown->objectName().isEmpty() ? shown->objectName()
                    : text != nullptr ? QStringLiteral("\"%1\"").arg(text->text().left(40))
                                      : QString::fromLatin1(shown->metaObject()->className());
    // Only the nearest named ancestor is added. An unnamed label "Hello" in an unnamed frame
    // inside "page" gives "Hello" in page.
    for (const QWidget* w = shown->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (!w->objectName().isEmpty()) {
            where += QStringLiteral(" in ") + w->objectName();
            break;
        }
    }
    return where;
}

// The visible labels of `top` that show less than their text.
QStringList clipped_labels(const QWidget* top) {
    QStringList found;
    for (const QLabel* shown : top->findChildren<QLabel*>()) {
        // isVisible() is false when an ancestor is hidden, so labels on pages not being shown are
        // left out, as are labels with no text or no width to measure at.
        if (!shown->isVisible() || shown->text().isEmpty() || shown->width() <= 0) {
            continue;
        }
        if (shown->wordWrap()) {
            // A label 200 px wide whose text wraps to a height of 54 px is reported when it is 36
            // px high, and passes at 54 or more.
            const int needed = shown->heightForWidth(shown->width());
            if (shown->height() < needed) {
                found << QStringLiteral("%1: %2 px high, its text needs %3 at %4 px")
                             .arg(describe(shown))
                             .arg(shown->height())
                             .arg(needed)
                             .arg(shown->width());
            }
            // Wrapped labels are judged by height alone. Their size hint assumes a width of its
            // own choosing, so the comparison below would report labels that are merely narrower
            // and taller.
            continue;
        }
        // Only labels set to Qt::RichText are skipped. One left at the default Qt::AutoText is
        // still measured, even if its text holds markup.
        if (shown->textFormat() == Qt::RichText) {
            continue;
        }
        // The hint is worked out from the text the label holds now, so a label that was given an
        // already shortened text with an ellipsis needs only the room for that.
        const QSize needed = shown->sizeHint();
        if (shown->width() < needed.width() || shown->height() < needed.height()) {
            found << QStringLiteral("%1: %2x%3, its text needs %4x%5")
                         .arg(describe(shown))
                         .arg(shown->width())
                         .arg(shown->height())
                         .arg(needed.width())
                         .arg(needed.height());
        }
    }
    return found;
}

// The visible scrollbars of `top` not drawn in the dark theme (Linux gives no theme answer);
// `seen` counts the scrollbars looked at.
QStringList unthemed_scrollbars(const QWidget* top, int& seen) {
    QStringList found;
    for (QScrollBar* bar : top->findChildren<QScrollBar*>()) {
        // A bar with an empty range, such as 0 to 0, has nothing to scroll. It is neither checked
        // nor counted.
        if (!bar->isVisible() || bar->maximum() <= bar->minimum()) {
            continue;
        }
        // Counted before the colours are compared and never reset here, so the caller's total
        // grows over all pages.
        ++seen;
        const auto drawn = quellor::testing::drawn_scrollbar_colours(bar);
        if (drawn.thumb != ui::color("slate") || drawn.trough != ui::color("panel")) {
            found << QStringLiteral("%1: thumb %2, trough %3")
                         .arg(describe(bar), drawn.thumb.name(), drawn.trough.name());
        }
    }
    return found;
}

// The controller against the fake engine and the development service, with a character whose
// scenarios run long, one saved conversation and an owner signed in.
struct SweepApp {
    // The order matters: the engine and the service must be started before their addresses can go
    // into the environment, and the environment and saved settings must be in place before the app
    // is created.
    SweepApp() {
        engine.start();
        // The engine reports the model of the same choice that is selected in the settings below,
        // so the two ids must be changed together.
        engine.set_installed({config::find_model_choice("lightweight")->model});
        host.emplace("OLLAMA_HOST", engine.base_url());
        auto settings = config::load_config();
        settings["selected_model_id"] = "lightweight";
        config::save_config(settings);
        devservice::DevServiceOptions options;
        options.data_dir = data.root() / "service";
        options.owner_email = OWNER;
        options.owner_password = OWNER_PASSWORD;
        options.seed = true;
        // PBKDF2 work grows with the iteration count, so a low number keeps password hashing short
        // in each run.
        options.pbkdf2_iterations = 2000;
        service = std::make_unique<devservice::DevService>(options);
        service->start();
        api.emplace("QUELLOR_ACCOUNT_API_BASE", service->api_base());
        app = new app::QuellorApp(root.get(), true);
        app->models().selected_model_id = "lightweight";
        // Shared by both scenarios. It has to stay long enough to wrap, or the height check has
        // little to catch on the character pages.
        const std::string long_setup =
            "The harbour lights flicker as a storm rolls in from the west, and the last ferry "
            "has already left. Mara waits under the lantern by the customs house with a map "
            "she will not explain, a rowing boat tied below, and a promise to be back before "
            "the tide turns again at midnight.";
        character_id =
            app->stores()
                .characters
                ->save_character(
                    {{"name", "Mara Quill"},
                     {"category", "Adventure"},
                     {"summary",
                      "A retired lighthouse keeper who knows every current of the bay and "
                      "every secret its smugglers ever tried to keep from the harbour watch."},
                     {"scenarios", config::Json::array({{{"id", "dock"},
                                                         {"title", "Night at the docks"},
                                                         {"setup", long_setup},
                                                         {"opening_message", "You're late."}},
                                                        {{"id", "light"},
                                                         {"title", "The lighthouse"},
                                                         {"setup", long_setup},
                                                         {"opening_message", "Up the stairs."}}})}})
                .value("id", "");
        // The conversation refers to the character by id, so the character has to be saved first.
        // The long title puts the one-line labels under pressure at the small size.
        store::NewConversation fields;
        fields.title = "Where the ferry went after the storm broke over the harbour wall";
        fields.character_id = character_id;
        fields.model_id = "lightweight";
        const std::string conversation = app->stores().conversations->create_conversation(fields);
        app->stores().conversations->append_message(conversation, "assistant", "You're late.");
        // Without this every child counts as not visible, and the label check would pass without
        // measuring anything.
        root->show();
    }
    // The widgets are destroyed while the service is still running. The reset has to be explicit,
    // because this body runs before the members are destroyed and stop() would otherwise come
    // first.
    ~SweepApp() {
        dialogs::stop_scripting();
        root.reset();
        service->stop();
    }
    SweepApp(const SweepApp&) = delete;
    SweepApp& operator=(const SweepApp&) = delete;

    // QVERIFY and the QTRY macros leave the function with a plain return, so helpers that use them
    // must return void.
    void sign_in_owner() {
        app->open_account_dialog();
        QDialog* dialog = ui::find_open_window(root.get(), QStringLiteral("account_dialog"));
        QVERIFY(dialog);
        dialog->findChild<QLineEdit*>("account_email_entry")->setText(QString::fromLatin1(OWNER));
        dialog->findChild<QLineEdit*>("account_password")
            ->setText(QString::fromLatin1(OWNER_PASSWORD));
        dialog->findChild<ui::RoundedButton*>("account_submit")->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(app->account_session().account_known(), WAIT_MS);
        // The wait ran the event loop, so the earlier pointer may no longer be valid. The dialog
        // is looked up again and closed only if it is still open.
        if (QDialog* open = ui::find_open_window(root.get(), QStringLiteral("account_dialog"))) {
            open->close();
        }
    }

    // Declared first and so destroyed last: the service keeps its files under this root and must
    // be gone before it.
    TempAppData data;
    fakes::FakeEngine engine;
    // Optional because the value to set is known only once the engine has started; the same holds
    // for the service address below.
    std::optional<ScopedEnv> host;
    std::optional<ScopedEnv> api;
    std::unique_ptr<devservice::DevService> service;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    // A plain pointer that this struct does not delete. Treat it as gone once the root is reset.
    app::QuellorApp* app = nullptr;
    std::string character_id;
};

}  // namespace

class PageLayoutTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test pairs this with the test by its _data suffix and runs the test once for each row.
    void noPageCutsItsText_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("scrolls");  // some page needs a scrollbar at this size
        QTest::newRow("small") << QSize(980, 650) << true;
        QTest::newRow("large") << QSize(1600, 1000) << false;
    }

    void noPageCutsItsText() {
        QFETCH(QSize, window);
        QFETCH(bool, scrolls);
        // Built anew for each row, so the persona saved during the small run does not reach the
        // "personas (none)" check of the large one.
        SweepApp f;
        f.root->resize(window);
        f.sign_in_owner();
        int scrollbars = 0;
        check_every_page(f, scrollbars);
        // Guards against a scrollbar check that passes because it found none to look at. The large
        // row sets no condition: it may show scrollbars or not.
        QVERIFY(!scrolls || scrollbars > 0);
    }

  private:
    // Shows each page in turn and collects what it cuts off.
    // `scrollbars_seen` counts the scrollbars it looked at.
    static void check_every_page(SweepApp& f, int& scrollbars_seen) {
        app::QuellorApp* app = f.app;
        // Problems are gathered over all pages and judged at the end, so one run lists them
        // together. Only a wait that times out ends the sweep early.
        QStringList problems;
        const auto check = [&](const QString& page, const QWidget* top) {
            settle();
            for (const QString& problem : clipped_labels(top)) {
                problems << page + QStringLiteral(": ") + problem;
            }
            for (const QString& problem : unthemed_scrollbars(top, scrollbars_seen)) {
                problems << page + QStringLiteral(": ") + problem;
            }
        };
        const QString character = QString::fromStdString(f.character_id);

        app->show_personas_page();
        check(QStringLiteral("personas (none)"), f.root.get());
        // Saved only after the empty page was checked; the page is then shown again to measure it
        // with long persona text.
        f.app->stores().personas->save_persona(
            {{"name", "Captain Ada Lovelace of the Northern Harbour"},
             {"pronouns", "she/her"},
             {"address_as", "Ada"},
             {"appearance",
              "Tall, weathered, with a brass spyglass on a chain and a coat that "
              "has seen more storms than most ships in the harbour."}});
        app->show_personas_page();
        check(QStringLiteral("personas"), f.root.get());

        app->show_chats_page();
        check(QStringLiteral("chats"), f.root.get());
        app->show_characters_page();
        check(QStringLiteral("characters"), f.root.get());
        app->show_character_detail(character);
        check(QStringLiteral("character detail"), f.root.get());

        auto* discover = &app->discover_page();
        app->show_discover_page();
        // The entries arrive after the page is shown. This wait also protects the front() call
        // below, which needs a list that is not empty.
        QTRY_VERIFY_WITH_TIMEOUT(!discover->shown_entries().empty(), WAIT_MS);
        check(QStringLiteral("discover"), f.root.get());
        const QString catalog_id = QString::fromStdString(
            discover->shown_entries().front().value("catalog_id", std::string()));
        app->show_discover_character(catalog_id);
        // The action button serves as the sign that the entry has been built, so the labels are
        // not measured too early.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.root->findChild<ui::RoundedButton*>(QStringLiteral("discover_entry_action")),
            WAIT_MS);
        check(QStringLiteral("discover entry"), f.root.get());

        auto* booth = &app->review_booth();
        booth->review_status_filter = QStringLiteral("rejected");
        // The spy is attached before the page is shown, so a signal sent during that very call is
        // counted too.
        QSignalSpy queue(booth, &ui::ReviewBooth::queue_rendered);
        app->show_review_submissions_page();
        QTRY_VERIFY_WITH_TIMEOUT(queue.count() > 0, WAIT_MS);
        check(QStringLiteral("review booth (empty)"), f.root.get());

        // The name is used both to find the window and to label its problems, so it must equal the
        // dialog's object name.
        struct Tool {
            const char* name;
            std::function<void()> open;
        };
        const Tool tools[] = {
            {"settings_dialog", [app] { app->open_settings(); }},
            {"local_status_dialog", [app] { app->open_local_status(); }},
            {"trust_center", [app] { app->open_trust_center(); }},
        };
        for (const Tool& tool : tools) {
            const QString name = QString::fromLatin1(tool.name);
            tool.open();
            QDialog* window = nullptr;
            // The assignment is part of the condition, so each retry looks the window up again
            // until it appears.
            QTRY_VERIFY_WITH_TIMEOUT((window = ui::find_open_window(f.root.get(), name)) != nullptr,
                                     WAIT_MS);
            check(name, window);
            window->close();
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QUELLOR_UI_TEST_MAIN(PageLayoutTest)
#include "page_layout_test.moc"
