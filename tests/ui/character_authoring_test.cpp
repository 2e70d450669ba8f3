/*
 * Drives the character creator and the refine dialog through a real controller while a fake engine
 * answers the chat requests. A build test queues the engine's answer, presses the button, runs the
 * event loop until a window or a status text shows that the work has ended, and then compares the
 * store with what is expected. Every test but the start-up one uses Harness, whose order of set-up
 * and teardown matters. Windows are looked up by object name under the root widget, so pending
 * deletions must be flushed before a closed one can be expected to be missing.
 */
#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "authoring/builtin_character.h"
#include "config/json_format.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"
#include "ui/library/character_authoring.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::config::Json;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
using quellor::ui::RoundedButton;
namespace dialogs = quellor::ui::dialogs;

namespace {

// Installed in the engine, set as the active model and later looked for in the request, so the
// three agree.
const char* const MODEL = "test-model:1b";

// A controller on temp data, talking to a fake engine on loopback.
struct Harness {
    // The engine starts first because its address goes into OLLAMA_HOST, and the variable is set
    // before the controller is built so that it is there to be read. The data folder is a member,
    // so it already exists when this body runs.
    Harness() {
        engine.start();
        engine.set_installed({MODEL});
        host = std::make_unique<ScopedEnv>("OLLAMA_HOST", engine.base_url());
        root = std::make_unique<QWidget>();
        app = new QuellorApp(root.get(), true);
        app->models().active_model = MODEL;
        // Nell is seeded at start; the tests look only at what they create.
        for (const auto& character : app->stores().characters->list_characters()) {
            app->stores().characters->delete_character(character.value("id", ""));
        }
    }
    // Dialog scripting is reached through free functions and does not belong to this object, so it
    // is switched off here rather than left on for the next test.
    ~Harness() {
        dialogs::stop_scripting();
        root.reset();  // the controller joins its workers while the engine still runs
    }

    // Searches the whole tree under the root and gives null when no dialog has the name. A closed
    // dialog waiting for its deferred deletion is still found.
    QDialog* window(const char* name) const { return root->findChild<QDialog*>(name); }
    // A null dialog gives null, the same result as a name that is not there or a widget of another
    // type.
    template <typename T>
    T* in(QDialog* dialog, const char* name) const {
        return dialog == nullptr ? nullptr : dialog->findChild<T*>(name);
    }
    // Queues one reply with the content as its single fragment. Call it before the press that
    // sends the request, so that the reply is ready when the engine is asked.
    void answer(const std::string& content) {
        quellor::fakes::ChatScript script;
        script.fragments = {content};
        engine.queue_chat(script);
    }
    int chat_requests() const { return engine.request_count("/api/chat"); }

    // Members are destroyed in reverse order, so the environment variable goes before the engine
    // and the engine before the data folder.
    TempAppData data;
    quellor::fakes::FakeEngine engine;
    std::unique_ptr<ScopedEnv> host;
    std::unique_ptr<QWidget> root;
    QuellorApp* app = nullptr;
};

// Holds several things the app must cope with: a name and category that differ from what the user
// enters, a scenario that is not an object, and one with an empty title.
const char* const GOOD_ANSWER = R"({"name": "Someone Else", "category": "Assistant",
  "summary": "A lighthouse keeper.",
  "scenarios": [{"title": "Night watch", "setup": "Fog."}, "junk", {"title": ""}]})";

void fill_brief(Harness& h, QDialog* creator, const QString& name, const QString& description) {
    h.in<QLineEdit>(creator, "creator_name")->setText(name);
    h.in<QPlainTextEdit>(creator, "creator_description")->setPlainText(description);
}

QString status_of(Harness& h, QDialog* creator) {
    return h.in<QLabel>(creator, "creator_status")->text();
}

}  // namespace

// Qt Test runs each private slot as a test. Each one makes its own data folder, so none depends on
// what another left behind.
class CharacterAuthoringTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void creator_opens_with_the_name_focused_and_the_default_type() {
        Harness h;
        QDialog* creator = h.app->open_character_creator();
        QVERIFY(creator != nullptr);
        QCOMPARE(creator->windowTitle(), QString::fromUtf8("Create Character — Quellor 1.0.0"));
        QCOMPARE(h.in<QComboBox>(creator, "creator_category")->currentText(),
                 QStringLiteral("Original Character"));
        QCOMPARE(h.in<QComboBox>(creator, "creator_category")->count(), 10);
        // Asks the dialog which child holds its focus, which works even if the window is not the
        // active one.
        QCOMPARE(creator->focusWidget(), h.in<QLineEdit>(creator, "creator_name"));
        // `isVisibleTo` tells whether the bar would show once the dialog does, so the answer does
        // not depend on the dialog being on screen.
        QVERIFY(!h.in<QProgressBar>(creator, "creator_progress")->isVisibleTo(creator));
    }

    void invalid_brief_shows_why_and_sends_nothing() {
        Harness h;
        QDialog* creator = h.app->open_character_creator();
        struct Case {
            QString name;
            QString description;
            QString message;
        };
        // The second case has both faults and must report the name, which fixes the order of the
        // checks. The blanks in the second and third show that whitespace counts as empty.
        const Case cases[] = {
            {"", "A retired cartographer.", "Give the character a name first."},
            {"   ", "", "Give the character a name first."},
            {"Ada", " \n\t ", "Describe the character in at least a sentence or two."},
        };
        for (const Case& c : cases) {
            fill_brief(h, creator, c.name, c.description);
            QVERIFY(h.in<RoundedButton>(creator, "creator_create")->invoke());
            QCOMPARE(status_of(h, creator), c.message);
            // The unchanged caption shows that the refused press did not leave the button in its
            // building state.
            QCOMPARE(h.in<RoundedButton>(creator, "creator_create")->text(),
                     QStringLiteral("Create Character"));
        }
        QCOMPARE(h.chat_requests(), 0);
        QVERIFY(h.window("character_creator") != nullptr);
    }

    void successful_build_saves_the_character_and_announces_it() {
        Harness h;
        const QString portrait = QString::fromStdString((h.data.root() / "face.png").string());
        QImage image(300, 200, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(portrait));

        QDialog* creator = h.app->open_character_creator();
        // The answer has to be queued before the press, because the press is what asks for the
        // file.
        dialogs::script({dialogs::Answer{false, portrait}});
        QVERIFY(h.in<RoundedButton>(creator, "creator_image_button")->invoke());
        QCOMPARE(h.in<QLabel>(creator, "creator_file_line")->text(), QStringLiteral("face.png"));
        QCOMPARE(h.in<RoundedButton>(creator, "creator_image_button")->text(),
                 QStringLiteral("Change Image"));
        // The picture may arrive after the file name does, so the event loop runs until the
        // preview has one.
        QVERIFY(QTest::qWaitFor(
            [&] { return !h.in<QLabel>(creator, "creator_preview")->pixmap().isNull(); }));

        // The spaces around the name are there to be trimmed: the stored name is expected without
        // them.
        fill_brief(h, creator, " Ada Quill ", "A retired cartographer.");
        h.in<QComboBox>(creator, "creator_category")->setCurrentText("Mentor");
        // The answer comes wrapped in a Markdown code fence, which has to be taken off before the
        // JSON can be read.
        h.answer(std::string("```json\n") + GOOD_ANSWER + "\n```");
        QVERIFY(h.in<RoundedButton>(creator, "creator_create")->invoke());
        // No events are processed between the press and these checks, so the busy state must be
        // set within the press itself.
        QCOMPARE(h.in<RoundedButton>(creator, "creator_create")->text(),
                 QString::fromUtf8("Building…"));
        QVERIFY(h.in<RoundedButton>(creator, "creator_create")->disabled());
        QVERIFY(h.in<RoundedButton>(creator, "creator_image_button")->disabled());
        QVERIFY(h.in<QProgressBar>(creator, "creator_progress")->isVisibleTo(creator));

        QVERIFY(QTest::qWaitFor([&] { return h.window("character_ready") != nullptr; }, 20000));
        quellor::testing::flush_deletions();
        QVERIFY(h.window("character_creator") == nullptr);

        const auto saved = h.app->stores().characters->list_characters();
        QCOMPARE(saved.size(), std::size_t(1));
        QCOMPARE(saved[0].value("name", ""), std::string("Ada Quill"));
        QCOMPARE(saved[0].value("category", ""), std::string("Mentor"));
        // Three entries were sent and the string "junk" is dropped, which leaves two. The untitled
        // one keeps the number of its place in the answer, so it is scenario-3 although it is now
        // second.
        QCOMPARE(saved[0]["scenarios"].size(), std::size_t(2));
        QCOMPARE(saved[0]["scenarios"][1].value("id", ""), std::string("scenario-3"));
        QVERIFY(h.app->stores().characters->avatar_path(saved[0]).has_value());
        const Json request = h.engine.chat_requests().back();
        QCOMPARE(request.value("format", ""), std::string("json"));
        QCOMPARE(request["model"].get<std::string>(), std::string(MODEL));

        QDialog* ready = h.window("character_ready");
        QCOMPARE(ready->windowTitle(), QString::fromUtf8("Character Ready — Quellor 1.0.0"));
        QCOMPARE(h.in<QLabel>(ready, "ready_title")->text(), QStringLiteral("Ada Quill is ready."));
        QStringList lines;
        for (QLabel* line : ready->findChildren<QLabel*>("ready_scenario")) {
            lines << line->text();
        }
        QCOMPARE(lines, QStringList({QString::fromUtf8("• Night watch"),
                                     QString::fromUtf8("• Scenario 3")}));
        QCOMPARE(h.in<RoundedButton>(ready, "ready_chat")->text(),
                 QStringLiteral("Chat with Ada Quill"));
        QVERIFY(QTest::qWaitFor(
            [&] { return !h.in<QLabel>(ready, "ready_avatar")->pixmap().isNull(); }));

        // The view button must close this window and navigate. The newest history entry tells
        // where it went: its route is the detail page and its first argument is the saved id.
        QVERIFY(h.in<RoundedButton>(ready, "ready_view")->invoke());
        quellor::testing::flush_deletions();
        QVERIFY(h.window("character_ready") == nullptr);
        const auto& visited = h.app->frame().history().entries();
        QVERIFY(!visited.empty());
        QCOMPARE(visited.back().route, QStringLiteral("show_character_detail"));
        QCOMPARE(visited.back().args.value(0).toString(),
                 QString::fromStdString(saved[0].value("id", "")));
    }

    void failed_build_keeps_the_inputs_for_another_try() {
        Harness h;
        QDialog* creator = h.app->open_character_creator();
        fill_brief(h, creator, "Ada", "A retired cartographer.");
        // This is valid JSON but an array, so the build fails on the shape of the answer and not
        // on parsing.
        h.answer("[\"not an object\"]");
        QVERIFY(h.in<RoundedButton>(creator, "creator_create")->invoke());
        QVERIFY(QTest::qWaitFor(
            [&] { return status_of(h, creator).startsWith("Character creation failed: "); }));
        QCOMPARE(h.in<RoundedButton>(creator, "creator_create")->text(),
                 QStringLiteral("Create Character"));
        QVERIFY(!h.in<RoundedButton>(creator, "creator_create")->disabled());
        QVERIFY(h.in<RoundedButton>(creator, "creator_image_button")->disabled());
        QVERIFY(!h.in<QProgressBar>(creator, "creator_progress")->isVisibleTo(creator));
        QVERIFY(h.app->stores().characters->list_characters().empty());
        QCOMPARE(h.in<QLineEdit>(creator, "creator_name")->text(), QStringLiteral("Ada"));

        // The same inputs, pressed again, build a new request that succeeds.
        h.answer(GOOD_ANSWER);
        QVERIFY(h.in<RoundedButton>(creator, "creator_create")->invoke());
        QVERIFY(QTest::qWaitFor([&] { return h.window("character_ready") != nullptr; }, 20000));
        // One request for each press: the failed answer was not retried behind the user's back.
        QCOMPARE(h.chat_requests(), 2);
        // Equal messages show that the failed try left nothing in the second prompt.
        QVERIFY(h.engine.chat_requests()[0]["messages"] == h.engine.chat_requests()[1]["messages"]);
        QCOMPARE(h.app->stores().characters->list_characters().size(), std::size_t(1));
    }

    void closing_the_creator_mid_build_still_saves_and_announces() {
        Harness h;
        // The pointer turns null when the dialog is destroyed, which is how the test can tell it
        // is really gone while the build goes on.
        QPointer<QDialog> creator = h.app->open_character_creator();
        fill_brief(h, creator, "Ada", "A retired cartographer.");
        quellor::fakes::ChatScript late;
        late.fragments = {GOOD_ANSWER};
        // The 300 ms wait leaves time to close the dialog before the first piece of the answer
        // arrives.
        late.delay_before_first = std::chrono::milliseconds(300);
        h.engine.queue_chat(late);
        QVERIFY(h.in<RoundedButton>(creator, "creator_create")->invoke());
        QTest::keyClick(creator, Qt::Key_Escape);
        quellor::testing::flush_deletions();
        QVERIFY(creator.isNull());
        QVERIFY(QTest::qWaitFor([&] { return h.window("character_ready") != nullptr; }, 20000));
        QCOMPARE(h.app->stores().characters->list_characters().size(), std::size_t(1));
    }

    void refine_needs_an_instruction_and_reports_failure() {
        Harness h;
        QVERIFY(h.app->open_refine_character("no-such-character") == nullptr);
        const auto stored = h.app->stores().characters->save_character(
            Json{{"name", "Ada"}, {"summary", "Before."}});
        const QString id = QString::fromStdString(stored.value("id", ""));
        QDialog* refine = h.app->open_refine_character(id);
        QVERIFY(refine != nullptr);
        QCOMPARE(refine->windowTitle(), QStringLiteral("Refine Ada"));
        QCOMPARE(refine->focusWidget(), h.in<QPlainTextEdit>(refine, "refine_instruction"));

        h.in<QPlainTextEdit>(refine, "refine_instruction")->setPlainText("  \n ");
        QVERIFY(h.in<RoundedButton>(refine, "refine_apply")->invoke());
        QCOMPARE(h.in<QLabel>(refine, "refine_status")->text(),
                 QStringLiteral("Describe what you want to change."));
        QCOMPARE(h.chat_requests(), 0);

        h.in<QPlainTextEdit>(refine, "refine_instruction")->setPlainText("Make her braver.");
        // The JSON breaks off after the key, so this failure comes from parsing.
        h.answer("{\"name\": ");
        QVERIFY(h.in<RoundedButton>(refine, "refine_apply")->invoke());
        QCOMPARE(h.in<RoundedButton>(refine, "refine_apply")->text(),
                 QString::fromUtf8("Refining…"));
        QVERIFY(QTest::qWaitFor([&] {
            return h.in<QLabel>(refine, "refine_status")->text().startsWith("Refine failed: ");
        }));
        QCOMPARE(h.in<RoundedButton>(refine, "refine_apply")->text(),
                 QStringLiteral("Apply Changes"));
        QVERIFY(!h.in<RoundedButton>(refine, "refine_apply")->disabled());
        // Compares the whole record, so a failed refine may not change a single field.
        QVERIFY(h.app->stores().characters->get_character(stored.value("id", "")) == stored);
    }

    void refine_saves_over_the_character_and_opens_its_page() {
        Harness h;
        const auto stored = h.app->stores().characters->save_character(
            Json{{"name", "Ada"}, {"summary", "Before."}});
        const std::string id = stored.value("id", "");
        QPointer<QDialog> refine = h.app->open_refine_character(QString::fromStdString(id));
        h.in<QPlainTextEdit>(refine, "refine_instruction")->setPlainText("Make her braver.");
        // The answer brings an id of its own, which must not win: the changed text is looked up
        // under the original id below.
        h.answer(Json{{"id", "forged"}, {"name", "Ada"}, {"summary", "After."}}.dump());
        QVERIFY(h.in<RoundedButton>(refine, "refine_apply")->invoke());
        // The dialog closing by itself is the sign of success, so the store is read only after it.
        QVERIFY(QTest::qWaitFor([&] { return refine.isNull(); }, 20000));
        const auto saved = h.app->stores().characters->get_character(id);
        QVERIFY(saved.has_value());
        QCOMPARE(saved->value("summary", ""), std::string("After."));
        QCOMPARE(h.app->frame().history().entries().back().route,
                 QStringLiteral("show_character_detail"));
    }

    void start_up_seeds_the_built_in_character_once() {
        TempAppData data;
        // Both starts share one data folder. The second finds what the first one saved, and the
        // count must stay at one.
        for (int start = 0; start < 2; ++start) {
            // Destroyed at the end of each pass, so the first controller is gone before the second
            // one starts.
            auto root = std::make_unique<QWidget>();
            auto* app = new QuellorApp(root.get(), true);
            const auto all = app->stores().characters->list_characters();
            QCOMPARE(all.size(), std::size_t(1));
            QCOMPARE(all[0].value("name", ""), std::string("Nell Harrow"));
            QVERIFY(app->stores().characters->avatar_path(all[0]).has_value());
            QVERIFY(!app->nell_portrait_needs_remote());
            QCOMPARE(
                app->settings().value(std::string(quellor::authoring::BUILTIN_SEEDED_KEY), false),
                true);
        }
    }
};

QUELLOR_UI_TEST_MAIN(CharacterAuthoringTest)
#include "character_authoring_test.moc"
