/*
 * Drives the persona page and its editor through their widgets in an app set up by a fixture, then
 * checks both what is on screen and what reached the store and the settings. Tests that need
 * personas save them straight to the store before the page opens, so its first cards already show
 * them. Buttons and fields are looked up by object name, so renaming one breaks these tests.
 * Dialog answers must be scripted before the click that raises the dialog. Widgets are deleted
 * late, so checks after a change mostly poll while flushing deletions.
 */
#include <filesystem>
#include <string>

#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "app_fixture.h"
#include "chat_test_fixture.h"
#include "ui/library/persona_card_widget.h"
#include "ui/library/persona_editor.h"
#include "ui/library/personas_page.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/rounded_button.h"
#include "ui_test_helpers.h"

using quellor::config::Json;
using quellor::testing::AppOnFakeEngine;
using quellor::testing::click;
using quellor::ui::PersonaCardWidget;
using quellor::ui::PersonaEditor;
using quellor::ui::RoundedButton;
namespace dialogs = quellor::ui::dialogs;

namespace {

// Copy of what one card displays, so a test can compare plain values. Only `widget` refers to the
// live card, and the copy does not keep it alive, so read the cards again after anything that
// refreshes the list.
struct Card {
    QString id;
    QString name;
    QString labels;
    QString text;
    // Both flags record whether the child widget exists at all, not whether it is visible.
    bool badge = false;
    bool set_default = false;
    PersonaCardWidget* widget = nullptr;
};

// Adds persona shortcuts to the app fixture. The app, root window and data folder all come from
// the base.
struct Fixture : AppOnFakeEngine {
    Fixture() {
        // Scripted answers and the record of shown dialogs are reached through free functions, not
        // through the fixture. They are reset here because tests expect exact counts and read
        // `shown()[0]`.
        dialogs::script({});
        dialogs::clear_shown();
        root->resize(1240, 780);
    }
    // Runs before the base members are destroyed, so the window goes while the app still exists.
    // The flush then finishes deferred deletions here instead of leaving them to the next test.
    ~Fixture() {
        root.reset();
        quellor::testing::flush_deletions();
    }

    // Saves directly to the store and returns the store's record, from which tests take the "id".
    // Entries in `extra` are applied after the name, so a "name" key there would win.
    Json persona(const std::string& name, Json extra = Json::object()) {
        Json record{{"name", name}};
        for (const auto& [key, value] : extra.items()) {
            record[key] = value;
        }
        return app->stores().personas->save_persona(record);
    }
    // Null or any other non-string value reads as an empty string, which lets tests compare "no
    // default" with `std::string()`.
    std::string default_id() const {
        const Json& value = app->settings()["default_persona_id"];
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    // Opens the page on first use and returns the existing one afterwards, so `cards()` and
    // `open_editor()` work even if a test has not shown the page.
    quellor::ui::PersonasPage& page() {
        if (app->personas_page() == nullptr) {
            app->show_personas_page();
        }
        return *app->personas_page();
    }
    // Reads the cards afresh on each call. The three text labels are dereferenced unchecked, so
    // each card must have them, while the badge and the Set Default button may be missing.
    std::vector<Card> cards() {
        std::vector<Card> out;
        if (!page().list_host) {
            return out;
        }
        // Indexes into the result follow Qt's child list, not positions on screen.
        for (auto* widget : page().list_host->findChildren<PersonaCardWidget*>("persona_card")) {
            // `isVisibleTo` asks whether the card would show if the root did, so it works without
            // the root being on screen. Cards that are hidden but not yet deleted are left out of
            // the count.
            if (!widget->isVisibleTo(root.get())) {
                continue;
            }
            Card card;
            card.widget = widget;
            card.id = widget->property("persona_id").toString();
            card.name = widget->findChild<QLabel*>("persona_card_name")->text();
            card.labels = widget->findChild<QLabel*>("persona_card_labels")->text();
            card.text = widget->findChild<QLabel*>("persona_card_text")->text();
            card.badge = widget->findChild<QLabel*>("persona_card_default_badge") != nullptr;
            card.set_default =
                widget->findChild<RoundedButton*>("persona_set_default_button") != nullptr;
            out.push_back(card);
        }
        return out;
    }
    // No id opens the editor for a new persona; an id opens it on the stored one.
    PersonaEditor* open_editor(const std::optional<std::string>& id = std::nullopt) {
        return page().open_persona_editor(id);
    }
    static void press(QWidget* in, const char* name) {
        auto* target = in->findChild<RoundedButton*>(name);
        // By default a failed check returns from this helper only. The test is marked as failed,
        // but its next statement still runs.
        QVERIFY2(target != nullptr, name);
        click(target);
    }
    // Accepts either ending: the dialog is hidden, or it is deleted and the QPointer has turned
    // null. The pointer is taken by reference so that each poll sees that change.
    static bool closed(const QPointer<QDialog>& window) {
        return QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            return window.isNull() || !window->isVisible();
        });
    }
};

// Gives null when no child has both this name and this type; callers dereference the result
// directly.
template <typename T>
T* field(PersonaEditor* editor, const char* name) {
    return editor->findChild<T*>(name);
}

}  // namespace

class PersonasPageTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void empty_store_offers_the_first_persona() {
        Fixture f;
        f.app->show_personas_page();
        QVERIFY(f.cards().empty());
        QVERIFY(f.page().list_host->findChild<QWidget*>("personas_empty_box") != nullptr);
        // The button inside the empty box has to open the editor in its create mode, which the
        // window title proves.
        Fixture::press(f.page().list_host, "personas_create_first_button");
        auto* window = f.root->findChild<QDialog*>("persona_editor_window");
        QVERIFY(window != nullptr);
        QCOMPARE(window->windowTitle(), QStringLiteral("Create Persona"));
    }

    // The three records differ in which optional fields they carry, so that each label and text
    // fallback shows up on one card.
    void cards_show_labels_badge_and_cut_text() {
        Fixture f;
        // Both fields are given as empty strings, unlike "Bo" below, which leaves them out. An
        // empty address stays empty and yields "No additional labels.", whereas a missing one
        // falls back to the name.
        const Json plain = f.persona("Zed", {{"pronouns", ""}, {"address_as", ""}});
        // Has an appearance as well as a description, so the card must prefer the appearance. Its
        // 300 characters are long enough to be cut.
        const Json rich = f.persona("ada lovelace", {{"pronouns", "she/her"},
                                                     {"address_as", "Countess"},
                                                     {"appearance", std::string(300, 'a')},
                                                     {"description", "ignored"}});
        const Json described = f.persona("Bo", {{"description", "  A sailor. "}});
        // Set before the page is shown, so the cards are built with the badge already in place.
        f.app->settings()["default_persona_id"] = rich["id"];
        f.app->show_personas_page();
        const auto cards = f.cards();
        QCOMPARE(cards.size(), std::size_t{3});
        // In the store's order: by name, ignoring case.
        QCOMPARE(cards[0].name, QStringLiteral("ada lovelace"));
        QCOMPARE(cards[1].name, QStringLiteral("Bo"));
        QCOMPARE(cards[2].name, QStringLiteral("Zed"));

        QCOMPARE(cards[0].labels, QStringLiteral("she/her  \u00b7  called \"Countess\""));
        // 300 characters become 277 plus the ellipsis, 278 in all.
        QCOMPARE(cards[0].text, QString(277, QLatin1Char('a')) + QStringLiteral("\u2026"));
        QVERIFY(cards[0].badge);
        QVERIFY(!cards[0].set_default);
        QCOMPARE(cards[0].widget->findChild<quellor::ui::PictureFrame*>()->initials(),
                 QStringLiteral("AL"));

        QCOMPARE(cards[1].labels, QStringLiteral("called \"Bo\""));
        // Without an appearance the description is shown, with its outer spaces removed.
        QCOMPARE(cards[1].text, QStringLiteral("A sailor."));
        QCOMPARE(cards[2].labels, QStringLiteral("No additional labels."));
        QCOMPARE(cards[2].text, QStringLiteral("No description yet."));
        // Badge and button exclude each other: the default card has only the badge, the others
        // only the button.
        for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
            QVERIFY(!cards[i].badge);
            QVERIFY(cards[i].set_default);
        }
    }

    // Follows one click all the way: settings in memory, saved configuration, refreshed cards, and
    // the persona given to a new chat. It needs the chat fixture for that last step.
    void set_default_moves_the_badge_and_reaches_new_chats() {
        quellor::testing::ChatAppFixture f;
        const Json first = f.app->stores().personas->save_persona({{"name", "First"}});
        const Json second = f.app->stores().personas->save_persona({{"name", "Second"}});
        f.app->settings()["default_persona_id"] = first["id"];
        f.app->show_personas_page();
        auto& page = *f.app->personas_page();
        // Index 1 is "Second", because the list is ordered by name.
        auto* second_card = page.list_host->findChildren<PersonaCardWidget*>()[1];
        Fixture::press(second_card, "persona_set_default_button");
        QCOMPARE(f.app->settings()["default_persona_id"].dump(), second["id"].dump());
        // Loads the configuration again, so a change made only in memory would fail here.
        QCOMPARE(quellor::config::load_config()["default_persona_id"].dump(), second["id"].dump());
        auto cards = page.list_host->findChildren<PersonaCardWidget*>();
        // Old and new cards can exist side by side until deferred deletions run. The list is
        // fetched again on each try, and only a count of two is accepted before the properties are
        // read.
        QVERIFY(QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            cards = page.list_host->findChildren<PersonaCardWidget*>();
            return cards.size() == 2;
        }));
        QCOMPARE(cards[1]->property("is_default").toBool(), true);
        QCOMPARE(cards[0]->property("is_default").toBool(), false);

        // An unknown id changes nothing.
        page.set_default_persona("no-such-id");
        QCOMPARE(f.app->settings()["default_persona_id"].dump(), second["id"].dump());

        f.app->start_new_chat();
        QCOMPARE(f.state().current_persona.value("id", ""), second["id"].get<std::string>());
    }

    void duplicate_adds_a_copy() {
        Fixture f;
        const Json source = f.persona("Ada", {{"appearance", "tall"}});
        f.app->show_personas_page();
        // Uses the card's own button, so the copy passes through the page and not through the
        // `persona()` shortcut.
        Fixture::press(f.cards()[0].widget, "persona_duplicate_button");
        QVERIFY(QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            return f.cards().size() == 2;
        }));
        const auto cards = f.cards();
        // "Ada Copy" sorts after "Ada", hence index 1.
        QCOMPARE(cards[1].name, QStringLiteral("Ada Copy"));
        QCOMPARE(cards[1].text, QStringLiteral("tall"));
        QVERIFY(cards[1].id != QString::fromStdString(source["id"].get<std::string>()));
    }

    // Answers the same question twice from one editor, first No and then Yes. The second click
    // relies on No having left the editor open.
    void delete_asks_and_no_keeps_the_persona() {
        Fixture f;
        const Json ada = f.persona("Ada");
        f.app->settings()["default_persona_id"] = ada["id"];
        f.app->show_personas_page();
        const std::string id = ada["id"];
        PersonaEditor* editor = f.open_editor(id);
        QPointer<QDialog> window = editor->editor_window();
        // In a script entry the bool answers a question and the second value is the path for a
        // file dialog, which is unused here.
        dialogs::script({{false, {}}});
        Fixture::press(editor, "persona_delete_button");
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown()[0].kind, dialogs::Kind::Question);
        QCOMPARE(dialogs::shown()[0].title, QStringLiteral("Delete persona"));
        QCOMPARE(dialogs::shown()[0].text,
                 QStringLiteral("Delete \"Ada\"?\n\nExisting conversations keep their frozen "
                                "persona snapshot."));
        QVERIFY(f.app->stores().personas->get_persona(id).has_value());
        QVERIFY(window && window->isVisible());
        QCOMPARE(f.default_id(), id);

        // Yes: the default persona goes, the default is cleared, the editor closes.
        dialogs::script({{true, {}}});
        Fixture::press(editor, "persona_delete_button");
        QVERIFY(Fixture::closed(window));
        QVERIFY(!f.app->stores().personas->get_persona(id).has_value());
        QCOMPARE(f.default_id(), std::string());
        // The cleared default is saved as null, not as an empty string; `default_id()` would hide
        // that difference.
        QVERIFY(quellor::config::load_config()["default_persona_id"].is_null());
        QVERIFY(QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            return f.cards().empty();
        }));
    }

    void editor_requires_a_name_and_fills_address() {
        Fixture f;
        f.app->show_personas_page();
        PersonaEditor* editor = f.open_editor();
        QPointer<QDialog> window = editor->editor_window();
        // A name of spaces alone counts as missing: the error appears, nothing is stored and the
        // editor stays open for another try.
        field<QLineEdit>(editor, "persona_name")->setText("   ");
        Fixture::press(editor, "persona_save_button");
        QCOMPARE(dialogs::shown().size(), std::size_t{1});
        QCOMPARE(dialogs::shown()[0].kind, dialogs::Kind::Error);
        QCOMPARE(dialogs::shown()[0].title, QStringLiteral("Persona name required"));
        QCOMPARE(dialogs::shown()[0].text, QStringLiteral("Give this persona a name."));
        QVERIFY(f.app->stores().personas->list_personas().empty());
        QVERIFY(window->isVisible());

        // The address field is left alone, so it has to take the trimmed name: "  Ada  " is stored
        // as "Ada" in both places. The other fields lose their outer spaces and line breaks too.
        field<QLineEdit>(editor, "persona_name")->setText("  Ada  ");
        field<QLineEdit>(editor, "persona_pronouns")->setText(" she/her ");
        field<QPlainTextEdit>(editor, "persona_description")->setPlainText("\n Coder \n");
        Fixture::press(editor, "persona_save_button");
        QVERIFY(Fixture::closed(window));
        const auto stored = f.app->stores().personas->list_personas();
        QCOMPARE(stored.size(), std::size_t{1});
        QCOMPARE(stored[0]["name"].dump(), Json("Ada").dump());
        QCOMPARE(stored[0]["address_as"].dump(), Json("Ada").dump());
        QCOMPARE(stored[0]["pronouns"].dump(), Json("she/her").dump());
        QCOMPARE(stored[0]["description"].dump(), Json("Coder").dump());
        // The first persona of all starts with the box ticked and becomes the default.
        QCOMPARE(f.default_id(), stored[0]["id"].get<std::string>());
    }

    void default_box_rules() {
        Fixture f;
        const Json first = f.persona("First");
        const Json second = f.persona("Second");
        f.app->settings()["default_persona_id"] = first["id"];
        f.app->show_personas_page();
        // Expected starting state of the box for the default persona, for another one, and for a
        // new one.
        const struct {
            std::optional<std::string> id;
            bool ticked;
        } starts[] = {
            {first["id"].get<std::string>(), true},
            {second["id"].get<std::string>(), false},
            {std::nullopt, false},  // a new one while others exist
        };
        for (const auto& start : starts) {
            PersonaEditor* editor = f.open_editor(start.id);
            QCOMPARE(field<QCheckBox>(editor, "persona_default_box")->isChecked(), start.ticked);
            // Closed without saving, so the loop leaves "First" as the default for the steps
            // below.
            editor->editor_window()->close();
        }

        // Unticking the default's box leaves no default: no badge, every card offers Set Default.
        PersonaEditor* editor = f.open_editor(first["id"].get<std::string>());
        QPointer<QDialog> window = editor->editor_window();
        field<QCheckBox>(editor, "persona_default_box")->setChecked(false);
        Fixture::press(editor, "persona_save_button");
        QVERIFY(Fixture::closed(window));
        QCOMPARE(f.default_id(), std::string());
        QVERIFY(QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            return f.cards().size() == 2;
        }));
        for (const Card& card : f.cards()) {
            QVERIFY(!card.badge);
            QVERIFY(card.set_default);
        }

        // Ticking another's box makes it the default; saving a non-default unticked keeps it.
        editor = f.open_editor(second["id"].get<std::string>());
        field<QCheckBox>(editor, "persona_default_box")->setChecked(true);
        Fixture::press(editor, "persona_save_button");
        // There is no wait here: the setting must already have changed when the click returns.
        QCOMPARE(f.default_id(), second["id"].get<std::string>());
        editor = f.open_editor(first["id"].get<std::string>());
        Fixture::press(editor, "persona_save_button");
        QCOMPARE(f.default_id(), second["id"].get<std::string>());
    }

    // Choosing a file only changes the preview; the store gets its copy when Save is pressed.
    void portrait_is_copied_only_on_save() {
        Fixture f;
        const Json ada = f.persona("Ada");
        const std::filesystem::path picture = f.data.root() / "face.png";
        QImage image(40, 60, QImage::Format_RGB32);
        image.fill(Qt::red);
        QVERIFY(image.save(QString::fromStdString(picture.string())));
        f.app->show_personas_page();
        PersonaEditor* editor = f.open_editor(ada["id"].get<std::string>());
        QPointer<QDialog> window = editor->editor_window();
        dialogs::script({{false, QString::fromStdString(picture.string())}});
        Fixture::press(editor, "persona_choose_portrait");
        QCOMPARE(dialogs::shown().back().kind, dialogs::Kind::OpenFile);
        QCOMPARE(dialogs::shown().back().title, QStringLiteral("Choose persona portrait"));
        auto* square = editor->findChild<quellor::ui::PictureFrame*>("persona_editor_portrait");
        // The preview picture arrives some time after the choice, so it is polled for.
        QVERIFY(QTest::qWaitFor([&] { return square->showing_picture(); }));
        // The preview is showing, yet the stored persona still has no avatar file.
        QVERIFY(!f.app->stores().personas->avatar_path(
            *f.app->stores().personas->get_persona(ada["id"].get<std::string>())));

        Fixture::press(editor, "persona_save_button");
        QVERIFY(Fixture::closed(window));
        const auto saved = f.app->stores().personas->get_persona(ada["id"].get<std::string>());
        // The record holds the store's own file name, not the chosen "face.png".
        QCOMPARE(saved->value("avatar", ""), std::string("avatar.png"));
        // Two delays add up here, the new card and then its picture, so each try reads the cards
        // again.
        QVERIFY(QTest::qWaitFor([&] {
            quellor::testing::flush_deletions();
            const auto cards = f.cards();
            return cards.size() == 1 &&
                   cards[0].widget->findChild<quellor::ui::PictureFrame*>()->showing_picture();
        }));
    }

    void editor_keyboard() {
        Fixture f;
        const Json ada = f.persona("Ada");
        f.app->show_personas_page();
        PersonaEditor* editor = f.open_editor(ada["id"].get<std::string>());
        QPointer<QDialog> window = editor->editor_window();
        QCOMPARE(window->windowTitle(), QStringLiteral("Edit Persona"));
        QStringList order;
        QWidget* start = field<QLineEdit>(editor, "persona_name");
        QWidget* w = start;
        // The focus chain is a ring, so the walk ends on returning to the name field. It keeps
        // only named widgets that accept Tab and are visible within the window; the limit counts
        // collected names.
        do {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) &&
                !w->objectName().isEmpty()) {
                order << w->objectName();
            }
            w = w->nextInFocusChain();
        } while (w != start && order.size() < 100);
        // The portrait button comes last because the walk starts at the name field. In the ring it
        // sits just before that field.
        const QStringList expected = {"persona_name",          "persona_address_as",
                                      "persona_pronouns",      "persona_appearance",
                                      "persona_description",   "persona_default_box",
                                      "persona_delete_button", "persona_cancel_button",
                                      "persona_save_button",   "persona_choose_portrait"};
        QCOMPARE(order, expected);

        // Escape closes without writing anything.
        field<QLineEdit>(editor, "persona_name")->setText("Changed");
        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(Fixture::closed(window));
        QCOMPARE(
            f.app->stores().personas->get_persona(ada["id"].get<std::string>())->value("name", ""),
            std::string("Ada"));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this source file
// and not in a header.
QUELLOR_UI_TEST_MAIN(PersonasPageTest)
#include "personas_page_test.moc"
