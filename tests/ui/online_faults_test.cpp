// Faults of the online pages found in use: each case drives the real controller through the
// controls the user presses, against the development service or a scripted one on loopback.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include "config/json_field.h"
#include "online/discover_store.h"
#include "store/session_token_vault.h"
#include "online_test_fixture.h"
#include "ui/online/discover_page.h"
#include "ui/online/review_booth.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/pictures.h"
#include "ui_test_helpers.h"

using namespace quellor;
using namespace quellor::online_test;

namespace {

// Presses a button of the shown page after checking that the user could (a widget added to a
// shown page appears once the loop runs).
void press(ui::RoundedButton* button, QWidget* root) {
    QVERIFY(button);
    QTRY_VERIFY_WITH_TIMEOUT(button->isVisibleTo(root), WAIT_MS);
    QVERIFY(!button->disabled());
    quellor::testing::click(button);
}

// Characters that came from the catalog.
int installed_copies(app::QuellorApp& app) {
    const auto all = app.stores().characters->list_characters();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const config::Json& c) {
        return c.contains("discover_source");
    }));
}

// The first remote entry of the Discover grid, once the catalog was fetched.
QString first_catalog_id(OnlineApp& f) {
    auto* page = &f.app->discover_page();
    f.app->show_discover_page();
    if (!QTest::qWaitFor([page] { return !page->shown_entries().empty(); }, WAIT_MS)) {
        return {};
    }
    return QString::fromStdString(
        config::field_or(page->shown_entries().front(), "catalog_id", ""));
}

// Gives `key` of `record` one of the shapes a stored field can have: 0 missing, 1 null, 2 the
// value `wrong` of another type.
void set_shape(config::Json& record, const std::string& key, int shape, config::Json wrong) {
    if (shape == 0) {
        record.erase(key);
    } else {
        record[key] = shape == 1 ? config::Json() : std::move(wrong);
    }
}

// Shows the main window, so list rows have places to click.
void show_window(OnlineApp& f) {
    f.root->resize(1280, 860);
    f.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.root.get()));
}

void write_blue_png(const std::filesystem::path& path) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    image.save(QString::fromStdString(path.string()), "PNG");
}

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Clicks the review queue's row of `name` and waits for its detail.
void select_submission(OnlineApp& f, const QString& name) {
    QListWidget* list = nullptr;
    QListWidgetItem* item = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (list = f.root->findChild<QListWidget*>("review_queue_list")) != nullptr &&
            !(list->findItems(QStringLiteral("  ") + name + QStringLiteral("  "),
                              Qt::MatchContains))
                 .isEmpty(),
        WAIT_MS);
    item = list->findItems(QStringLiteral("  ") + name + QStringLiteral("  "), Qt::MatchContains)
               .front();
    list->scrollToItem(item);
    QVERIFY(list->isVisible());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
    QTRY_COMPARE_WITH_TIMEOUT(f.text("review_detail_name"), name, WAIT_MS);
}

}  // namespace

class OnlineFaultsTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The catalog list names each character by id only: with the service gone after browsing,
    // the entry still shows, but adding it saves nothing and says why.
    void installWithTheServiceGoneSavesNothing() {
        OnlineApp f;
        f.open();
        const QString catalog_id = first_catalog_id(f);
        QVERIFY(!catalog_id.isEmpty());
        f.service->stop();
        f.app->show_discover_character(catalog_id);
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        QCOMPARE(f.button("discover_entry_action")->text(), QStringLiteral("Add to Quellor"));
        dialogs::script({{}});
        dialogs::clear_shown();
        QSignalSpy installed(&f.app->discover_page(), &ui::DiscoverPage::install_finished);
        press(f.button("discover_entry_action"), f.root.get());
        QTRY_COMPARE_WITH_TIMEOUT(installed.count(), 1, WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Discover unavailable"));
        QCOMPARE(dialogs::shown().back().text,
                 QStringLiteral("Quellor could not download this character definition. Check "
                                "your internet connection and try again."));
        QCOMPARE(installed_copies(*f.app), 0);

        // Nothing blocks the real install: the entry still offers "Add to Quellor".
        f.app->show_discover_character(catalog_id);
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        QCOMPARE(f.button("discover_entry_action")->text(), QStringLiteral("Add to Quellor"));
    }

    void twoQuickClicksMakeOneCopy() {
        OnlineApp f;
        f.open();
        f.app->show_discover_character(first_catalog_id(f));
        QTRY_VERIFY_WITH_TIMEOUT(f.button("discover_entry_action"), WAIT_MS);
        dialogs::script({{}, {}});
        QSignalSpy installed(&f.app->discover_page(), &ui::DiscoverPage::install_finished);
        ui::RoundedButton* add = f.button("discover_entry_action");
        press(add, f.root.get());
        // The button waits for the install; a second click starts nothing.
        QVERIFY(add->disabled());
        quellor::testing::click(add);
        QTRY_COMPARE_WITH_TIMEOUT(installed.count(), 1, WAIT_MS);
        QCOMPARE(installed_copies(*f.app), 1);
    }

    // An entry that no longer resolves shows Discover in its stead, as no visit of its own:
    // Back from a later page does not loop through it, and Forward still leads on.
    void backPassesAnEntryThatNoLongerResolves() {
        OnlineApp f;
        f.open();
        first_catalog_id(f);
        f.app->show_discover_character(QStringLiteral("no-such-entry"));
        QTRY_VERIFY_WITH_TIMEOUT(f.root->findChild<QWidget*>("discover_page"), WAIT_MS);
        f.app->show_chats_page();
        QTRY_VERIFY(f.root->findChild<QWidget*>("chats_page"));

        press(f.button("browser_back_button"), f.root.get());
        QTRY_VERIFY_WITH_TIMEOUT(f.root->findChild<QWidget*>("discover_page"), WAIT_MS);
        const auto& history = f.app->frame().history();
        for (const auto& location : history.entries()) {
            QVERIFY(location.route != QStringLiteral("show_discover_character"));
        }
        QVERIFY(history.can_go_forward());
        press(f.button("browser_forward_button"), f.root.get());
        QTRY_VERIFY_WITH_TIMEOUT(f.root->findChild<QWidget*>("chats_page"), WAIT_MS);
    }

    // A stored e-mail that is missing, null or not text: Sign In opens its form, empty.
    void storedAccountEmailOfAnyShapeOpensSignIn_data() {
        QTest::addColumn<int>("shape");
        QTest::newRow("missing") << 0;
        QTest::newRow("null") << 1;
        QTest::newRow("number") << 2;
    }
    void storedAccountEmailOfAnyShapeOpensSignIn() {
        QFETCH(int, shape);
        OnlineApp f;
        auto settings = config::load_config();
        set_shape(settings, "account_email", shape, 42);
        config::save_config(settings);
        f.open();
        f.app->show_discover_page();
        dialogs::clear_shown();
        press(f.button("account_nav_button"), f.root.get());
        QDialog* dialog = f.window("account_dialog");
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLineEdit*>("account_email_entry")->text(), QString());
        QVERIFY(dialogs::shown().empty());
        dialog->close();
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        QCOMPARE(config::field_or(config::load_config(), "account_email", ""), std::string(OWNER));
    }

    // The account check at start answers without an e-mail: the remembered one stays.
    void accountReplyWithoutEmailKeepsTheRememberedOne() {
        OnlineApp f(false);
        ScriptedService service;
        service.json("GET /api/v1/account/me",
                     {{"ok", true}, {"account", {{"authority", {{"role", "user"}}}}}});
        f.point_at(service.base());
        auto settings = config::load_config();
        settings["account_email"] = "kept@dev.test";
        config::save_config(settings);
        store::save_session_token(std::string("kept-token"));
        f.open();
        QTRY_VERIFY_WITH_TIMEOUT(f.app->account_session().account_known(), WAIT_MS);
        QCOMPARE(f.app->account_session().remembered_email(), QStringLiteral("kept@dev.test"));
        QCOMPARE(config::field_or(config::load_config(), "account_email", ""),
                 std::string("kept@dev.test"));
    }

    // A publishing field that is missing, null or of another type: "Submit for Publication"
    // opens its window, and the submission goes out with a fresh submission id.
    void storedPublishingFieldOfAnyShapeSubmits_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("shape");
        for (const char* field : {"rights_confirmed", "client_submission_id"}) {
            QTest::addRow("%s missing", field) << QString::fromLatin1(field) << 0;
            QTest::addRow("%s null", field) << QString::fromLatin1(field) << 1;
            QTest::addRow("%s wrong type", field) << QString::fromLatin1(field) << 2;
        }
    }
    void storedPublishingFieldOfAnyShapeSubmits() {
        QFETCH(QString, field);
        QFETCH(int, shape);
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("user");
        service.json("POST /api/v1/submissions",
                     {{"ok", true},
                      {"submission", {{"id", "sub-1"}, {"submitted_at", "2025-01-01T00:00:00Z"}}}});
        f.point_at(service.base());
        f.open();
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        auto& characters = *f.app->stores().characters;
        auto character = complete_character(characters, f.data.root() / "w.png");
        const std::string id = character.value("id", std::string());
        set_shape(character["publishing"], field.toStdString(), shape, config::Json::array({"x"}));
        characters.save_character(character);
        if (shape == 1) {
            QVERIFY(
                characters.get_character(id).value()["publishing"][field.toStdString()].is_null());
        }

        f.app->show_character_detail(QString::fromStdString(id));
        dialogs::clear_shown();
        press(f.button("detail_submit_button"), f.root.get());
        QDialog* window = f.window("publication_window");
        QVERIFY(window);
        QVERIFY(dialogs::shown().empty());
        auto* rights = window->findChild<QCheckBox*>("publication_rights");
        QVERIFY(!rights->isChecked());
        window->findChild<QLineEdit*>("publication_handle")->setText("maker");
        rights->setChecked(true);
        dialogs::script({{}});
        press(f.button("publication_submit", window), f.root.get());
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs::shown().empty(), WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Submitted for review"));
        const auto stored = characters.get_character(id).value()["publishing"];
        QVERIFY(!config::field_or(stored, "client_submission_id", "").empty());
        QCOMPARE(config::field_or(stored, "rights_confirmed", false), true);
    }

    // A resubmission with a new portrait: the booth shows the new portrait with the new text,
    // so the approval publishes what the owner saw.
    void resubmittedPortraitIsTheOneShown() {
        OnlineApp f;
        f.open();
        show_window(f);
        const std::string token = f.register_user("maker@dev.test");
        auto& characters = *f.app->stores().characters;
        auto character = complete_character(characters, f.data.root() / "a.png");
        character["name"] = "Version A";
        const online::AccountClient maker(token, f.service->api_base());
        maker.submit_character(character, "maker", f.data.root() / "a.png", "client-1");
        f.sign_in(QString::fromLatin1(OWNER), QString::fromLatin1(OWNER_PASSWORD));
        f.app->show_review_submissions_page();
        select_submission(f, QStringLiteral("Version A"));

        write_blue_png(f.data.root() / "b.png");
        character["name"] = "Version B";
        maker.submit_character(character, "maker", f.data.root() / "b.png", "client-1");
        press(f.button("review_refresh"), f.root.get());
        QTRY_COMPARE_WITH_TIMEOUT(f.text("review_detail_name"), QStringLiteral("Version B"),
                                  WAIT_MS);
        auto* portrait = f.root->findChild<ui::PictureFrame*>("review_detail_portrait");
        QVERIFY(portrait);
        QCOMPARE(file_bytes(portrait->image_path()),
                 file_bytes(QString::fromStdString((f.data.root() / "b.png").string())));

        dialogs::script({{true, {}}, {}});
        dialogs::clear_shown();
        QSignalSpy finished(&f.app->review_booth(), &ui::ReviewBooth::decision_finished);
        press(f.button("review_approve"), f.root.get());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WAIT_MS);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Review saved"));
    }

    // A decision that fails after the owner moved to another submission is told as a notice
    // naming its submission, never on the other one's form.
    void lateFailedDecisionNamesItsSubmission() {
        OnlineApp f(false);
        ScriptedService service;
        service.accept_sign_in("owner");
        const auto row = [](const char* id, const char* name) {
            return config::Json{{"id", id},
                                {"status", "pending"},
                                {"character_name", name},
                                {"creator_handle", "maker"}};
        };
        service.json("GET /api/v1/review/submissions",
                     {{"ok", true},
                      {"submissions", {row("s1", "Wren"), row("s2", "Mira")}},
                      {"counts", {{"pending", 2}}}});
        for (const auto& [id, name] : {std::pair{"s1", "Wren"}, std::pair{"s2", "Mira"}}) {
            config::Json submission = row(id, name);
            submission["character"] = {{"name", name}};
            service.json(std::string("GET /api/v1/review/submissions/") + id,
                         {{"ok", true}, {"submission", submission}});
        }
        service.json("POST /api/v1/review/submissions/s1/decision",
                     {{"ok", false}, {"error", "The review store is busy."}}, 503);
        service.hold("POST /api/v1/review/submissions/s1/decision");
        f.point_at(service.base());
        f.open();
        show_window(f);
        f.sign_in(QStringLiteral("someone@dev.test"), QStringLiteral("password-1"));
        f.app->show_review_submissions_page();
        select_submission(f, QStringLiteral("Wren"));
        dialogs::script({{true, {}}, {}});
        dialogs::clear_shown();
        QSignalSpy finished(&f.app->review_booth(), &ui::ReviewBooth::decision_finished);
        press(f.button("review_approve"), f.root.get());
        QTRY_COMPARE_WITH_TIMEOUT(service.count("POST /api/v1/review/submissions/s1/decision"), 1,
                                  WAIT_MS);

        select_submission(f, QStringLiteral("Mira"));
        service.release("POST /api/v1/review/submissions/s1/decision");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, WAIT_MS);
        QCOMPARE(f.text("review_detail_name"), QStringLiteral("Mira"));
        QCOMPARE(f.text("review_decision_status"), QString());
        QVERIFY(!f.button("review_approve")->disabled());
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Review failed"));
        QCOMPARE(dialogs::shown().back().text,
                 QStringLiteral("The decision on Wren was not recorded.\n\n"
                                "The review store is busy."));
    }
};

QUELLOR_UI_TEST_MAIN(OnlineFaultsTest)
#include "online_faults_test.moc"
