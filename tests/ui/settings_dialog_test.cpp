/*
 * Opens the settings dialog through the controller, edits it as a user would, and checks the saved
 * file, the controller's settings in memory and the widgets. Each test builds a Fixture, which
 * writes known settings into a temporary data folder, creates the controller and finds the opened
 * dialog by object name. Tests then fill the fields, press a button and, where the dialog should
 * go away, wait on closed() before they read the settings back. Widgets are found by object name,
 * so a rename in the dialog must be repeated here.
 */
#include <filesystem>
#include <memory>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "app/quellor_app.h"
#include "config/settings.h"
#include "ui/tools/dialog_parts.h"
#include "support/test_env.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/tools/settings_dialog.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::config::Json;
using quellor::testing::TempAppData;
using quellor::ui::RoundedButton;
namespace dialogs = quellor::ui::dialogs;

namespace {

// A controller (model setup screen, no start-up check) with saved settings and the dialog open.
struct Fixture {
    // The members below are initialised before this body runs, so the data folder and root already
    // exist. The settings must be saved before the controller is created, or it would start from
    // other values than the tests expect.
    Fixture() {
        auto settings = quellor::config::load_config();
        settings["creator_handle"] = "old-handle";
        settings["system_prompt"] = "Old prompt.";
        settings["context_length"] = 4096;
        // No field is filled for this key, so finding it after a save shows that saving keeps
        // entries the dialog does not edit.
        settings["custom_key"] = "kept";
        quellor::config::save_config(settings);
        app = new QuellorApp(root.get(), true);
        app->open_settings();
        window = root->findChild<QDialog*>("settings_dialog");
        // The guarded pointer turns null when the dialog is destroyed, while window keeps its old
        // address. After closing, only watched may be consulted.
        watched = window;
    }
    // A failed check returns from the test at once, so scripted message boxes are ended here,
    // where every way out of a test passes.
    ~Fixture() { dialogs::stop_scripting(); }

    template <typename T>
    T* field(const char* name) const {
        return window->findChild<T*>(name);
    }
    // Text goes in through the inner line edit, so a test can enter input such as "abc" that is
    // not a number.
    QLineEdit* context_edit() const {
        return field<quellor::ui::ContextLengthField>("settings_context_length")
            ->findChild<QLineEdit*>();
    }
    // Each text has blanks, a tab or line breaks around it, so a save that yields "new-handle",
    // "Ada" and "New prompt." proves that both ends were trimmed.
    void type_everything(const QString& context_length) const {
        field<QLineEdit>("settings_creator_handle")->setText("  new-handle\t");
        field<QLineEdit>("settings_user_name")->setText(" Ada ");
        field<QPlainTextEdit>("settings_system_prompt")->setPlainText("\n  New prompt.\n\n ");
        context_edit()->setText(context_length);
    }
    void press(const char* name) const { quellor::testing::click(field<RoundedButton>(name)); }
    // Hidden is not enough: the dialog must be destroyed. Deferred deletions are flushed on each
    // poll, and the result is false if the wait runs out.
    bool closed() const {
        return QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            return watched.isNull();
        });
    }

    // Declared first so that it is destroyed last: root, with the controller and dialog under it,
    // goes while the data folder still exists.
    TempAppData data;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    QuellorApp* app = nullptr;
    QDialog* window = nullptr;
    QPointer<QDialog> watched;
};

}  // namespace

// The settings dialog on the real controller and the real settings file.
class SettingsDialogTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void opens_with_the_saved_values() {
        Fixture f;
        QVERIFY(f.window != nullptr);
        QVERIFY(f.window->isVisible());
        QCOMPARE(f.window->windowTitle(), QStringLiteral("Quellor Settings"));
        QCOMPARE(f.window->minimumSize(), QSize(650, 600));
        QCOMPARE(f.field<QLineEdit>("settings_creator_handle")->text(),
                 QStringLiteral("old-handle"));
        // The fixture saves no user name, so the field must start empty.
        QCOMPARE(f.field<QLineEdit>("settings_user_name")->text(), QString());
        QCOMPARE(f.field<QPlainTextEdit>("settings_system_prompt")->toPlainText(),
                 QStringLiteral("Old prompt."));
        QCOMPARE(f.context_edit()->text(), QStringLiteral("4096"));
        QCOMPARE(quellor::ui::without_path_breaks(f.field<QLabel>("settings_model_folder")->text()),
                 QString::fromStdString((f.data.home() / ".ollama" / "models").string()));
        QCOMPARE(f.field<QLabel>("settings_version")->text(),
                 QString::fromUtf8("Quellor 1.0.0  \u00b7  Local-first desktop app"));
        // A second click shows the same window.
        f.app->open_settings();
        QCOMPARE(f.root->findChildren<QDialog*>("settings_dialog").size(), 1);
    }

    void save_trims_texts_and_reads_the_context_length() {
        // Whole numbers are held within 1024 to 131072, so 200000 is saved as 131072 and -1 as
        // 1024. Text that is not a whole number, including "12.5" and nothing at all, gives 8192.
        const struct {
            const char* typed;
            int saved;
        } cases[] = {
            {"5000", 5000}, {"131072", 131072}, {"200000", 131072}, {"1000", 1024},
            {"-1", 1024},   {"abc", 8192},      {"", 8192},         {"12.5", 8192},
        };
        for (const auto& c : cases) {
            // A successful save destroys the dialog, so each case needs its own.
            Fixture f;
            f.type_everything(QString::fromLatin1(c.typed));
            f.press("settings_save");
            QVERIFY2(f.closed(), c.typed);
            const Json saved = quellor::config::load_config();
            // Comparing the JSON text also checks the type: a saved string "5000" would differ
            // from the number 5000.
            QCOMPARE((saved["context_length"]).dump(), Json(c.saved).dump());
            QCOMPARE((saved["creator_handle"]).dump(), Json("new-handle").dump());
            QCOMPARE((saved["user_name"]).dump(), Json("Ada").dump());
            QCOMPARE((saved["system_prompt"]).dump(), Json("New prompt.").dump());
            QCOMPARE((saved["custom_key"]).dump(), Json("kept").dump());
            QCOMPARE((f.app->settings()["context_length"]).dump(), Json(c.saved).dump());
        }
    }

    void cancel_and_escape_change_nothing() {
        for (const bool by_escape : {false, true}) {
            Fixture f;
            const std::string before =
                quellor::config::dump_settings_json(quellor::config::load_config());
            // Held by value, so later changes in the controller cannot alter what it is compared
            // with.
            const Json in_memory = f.app->settings();
            f.type_everything("2048");
            if (by_escape) {
                QTest::keyClick(f.window, Qt::Key_Escape);
            } else {
                f.press("settings_cancel");
            }
            QVERIFY(f.closed());
            QCOMPARE(quellor::config::dump_settings_json(quellor::config::load_config()), before);
            QCOMPARE(f.app->settings().dump(), in_memory.dump());
        }
    }

    void arrows_step_by_1024_within_the_range() {
        // A step adds or takes 1024 and stops at the limits: 130000 plus two steps would be
        // 132048, so 131072 is shown. Values are not rounded to multiples, as 5000 becomes 6024,
        // and unreadable text counts as 8192.
        const struct {
            const char* start;
            int steps;
            const char* shown;
        } cases[] = {
            {"8192", 1, "9216"},     {"8192", -1, "7168"},    {"131072", 1, "131072"},
            {"1024", -1, "1024"},    {"130000", 2, "131072"}, {"5000", 1, "6024"},
            {"nonsense", 1, "9216"},
        };
        Fixture f;
        auto* spin = f.field<quellor::ui::ContextLengthField>("settings_context_length");
        for (const auto& c : cases) {
            f.context_edit()->setText(c.start);
            spin->stepBy(c.steps);
            QCOMPARE(f.context_edit()->text(), QString::fromLatin1(c.shown));
        }
        f.context_edit()->setText("8192");
        // The same step once more through the key, sent to the field itself rather than its line
        // edit.
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(f.context_edit()->text(), QStringLiteral("9216"));
    }

    void a_failed_write_keeps_the_dialog_open_with_the_values_in_effect() {
        Fixture f;
        const auto config_path = f.data.app_dir() / "config.json";
        std::filesystem::remove(config_path);
        // A folder with something in it now stands where the file belongs, so the settings cannot
        // be written there.
        std::filesystem::create_directories(config_path / "blocked");
        // The error box is modal, so it is scripted beforehand; otherwise the click on Save would
        // wait for an answer.
        dialogs::script({{}});
        f.type_everything("3000");
        f.press("settings_save");
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown().front().title, QStringLiteral("Could not save settings"));
        QVERIFY(f.window->isVisible());
        // The new values apply in memory although the file could not be written.
        QCOMPARE((f.app->settings()["context_length"]).dump(), Json(3000).dump());
        QCOMPARE((f.app->settings()["creator_handle"]).dump(), Json("new-handle").dump());
    }

    void keyboard_reaches_every_field_and_button() {
        Fixture f;
        QStringList order;
        QWidget* start = f.field<QLineEdit>("settings_creator_handle");
        QWidget* w = start;
        do {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(f.window)) {
                order << w->objectName();
            }
            // The focus chain is a ring, so the walk ends back at its start; the limit on
            // collected names is a second way out. Only presence is checked afterwards, not the
            // order.
            w = w->nextInFocusChain();
        } while (w != start && order.size() < 100);
        for (const char* name :
             {"settings_user_name", "settings_system_prompt", "settings_context_length",
              "settings_open_model_folder", "settings_cancel", "settings_save"}) {
            QVERIFY2(order.contains(QLatin1String(name)), name);
        }
    }
};

QUELLOR_UI_TEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
