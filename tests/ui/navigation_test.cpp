/*
 * Drives a real QuellorApp through page calls, button clicks and back steps, then checks what the
 * window frame shows and what its page history has recorded. Each test builds its own Fixture, so
 * history, settings and saved characters start afresh and the tests can run in any order. The
 * history tests follow one model: a list of visits plus an index, where a visit appends, going
 * back moves only the index, and the back and forward buttons mirror what lies on either side. The
 * remaining tests check the top bar and sidebar: lifetime, colours, geometry and accessible names.
 */
#include <cstdlib>
#include <memory>

#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/theme_sync.h"
#include "ui/shell/window_frame.h"
#include "config/settings.h"
#include "support/test_env.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::ui::color;

// The shell (top bar, sidebar) and the browser-like page history, on the real controller.
class NavigationTest : public QObject {
    Q_OBJECT

  private:
    // A controller showing the model setup screen (no engine check), in its own data folder.
    struct Fixture {
        // Members are initialised in declaration order, and this one depends on it: the data
        // folder has to exist before the settings are written, and the settings before the
        // controller is built. Moving a member changes what the app finds at start.
        quellor::testing::TempAppData data;
        // The chat page needs a chosen model to open.
        bool model_chosen = [] {
            // Loading first and changing one key keeps the other settings as they are. The lambda
            // returns a bool only so that this step can be a member initialiser and run between
            // the folder and the controller.
            auto settings = quellor::config::load_config();
            settings["selected_model_id"] = "lightweight";
            quellor::config::save_config(settings);
            return true;
        }();
        std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
        // Held as a plain pointer that the fixture never deletes. It takes root as an argument, so
        // root has to be declared above it.
        QuellorApp* app = new QuellorApp(root.get(), true);

        // Route names from oldest to newest, without their arguments: two visits to different
        // characters look the same here, so tests that care about arguments read entries()
        // directly.
        QStringList routes() const {
            QStringList names;
            for (const auto& entry : app->frame().history().entries()) {
                names << entry.route;
            }
            return names;
        }
        bool back_enabled() const { return !app->frame().back_button()->disabled(); }
        bool forward_enabled() const { return !app->frame().forward_button()->disabled(); }
        QString page_title() const {
            return quellor::testing::shown_page_title(app->frame().page_host());
        }
    };

  private Q_SLOTS:
    void first_page_disables_both_and_second_enables_back() {
        Fixture f;
        f.app->show_chats_page();
        QVERIFY(!f.back_enabled());
        QVERIFY(!f.forward_enabled());
        f.app->show_personas_page();
        QVERIFY(f.back_enabled());
        QVERIFY(!f.forward_enabled());
        // Moves from index 1 to index 0 of two entries, so the enabled state of the two buttons
        // swaps.
        f.app->frame().back();
        QVERIFY(!f.back_enabled());
        QVERIFY(f.forward_enabled());
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
    }

    void clicking_chats_twice_adds_one_entry() {
        Fixture f;
        f.app->show_characters_page();
        auto* chats = f.app->frame().nav_buttons().at("Chats").data();
        quellor::testing::click(chats);
        // Looks the button up again instead of reusing the pointer, so the click lands on
        // whichever button the frame holds after the first navigation.
        quellor::testing::click(f.app->frame().nav_buttons().at("Chats").data());
        QCOMPARE(f.routes(), (QStringList{"show_characters_page", "show_chats_page"}));
    }

    void visiting_after_going_back_drops_the_forward_history() {
        Fixture f;
        f.app->show_chats_page();       // X
        f.app->show_characters_page();  // Y
        f.app->show_personas_page();    // Z
        f.app->frame().back();
        f.app->frame().back();
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
        QCOMPARE(f.app->frame().active_page(), std::optional<QString>("Chats"));
        QCOMPARE(f.routes().size(), 3);  // replaying records nothing
        // The index is 0 here, with Y and Z ahead of it. A new visit cuts off both and appends W,
        // leaving X and W with the index at 1.
        f.app->show_discover_page();     // W
        QCOMPARE(f.routes(), (QStringList{"show_chats_page", "show_discover_page"}));
        QCOMPARE(f.app->frame().history().index(), 1);
        QVERIFY(!f.forward_enabled());
        QVERIFY(f.back_enabled());
    }

    void history_keeps_the_last_100_visits() {
        Fixture f;
        for (int i = 0; i < 150; ++i) {
            f.app->stores().characters->save_character(
                {{"id", "character-" + std::to_string(i)}, {"name", "C" + std::to_string(i)}});
        }
        // Ids 0 to 149 are visited and 100 entries are kept, so the oldest fifty (0 to 49) fall
        // out and character-50 becomes the first.
        for (int i = 0; i < 150; ++i) {
            f.app->show_character_detail(QStringLiteral("character-%1").arg(i));
        }
        const auto& entries = f.app->frame().history().entries();
        QCOMPARE(entries.size(), std::size_t{100});
        QCOMPARE(entries.front().args.value(0).toString(), QStringLiteral("character-50"));
        QCOMPARE(entries.back().args.value(0).toString(), QStringLiteral("character-149"));
        int presses = 0;
        // Starts at index 99 and ends when the button becomes disabled at index 0, hence 99
        // presses for 100 entries.
        while (f.back_enabled()) {
            quellor::testing::click(f.app->frame().back_button());
            ++presses;
        }
        QCOMPARE(presses, 99);
        QCOMPARE(f.app->frame().history().index(), 0);
        f.app->frame().back();  // at the start: nothing happens
        QCOMPARE(f.app->frame().history().index(), 0);
        QVERIFY(f.forward_enabled());
    }

    void locations_compare_by_route_and_arguments() {
        Fixture f;
        for (const char* id : {"a", "b"}) {
            f.app->stores().characters->save_character({{"id", id}, {"name", id}});
        }
        f.app->show_character_detail("a");
        f.app->show_character_detail("a");
        f.app->show_character_detail("b");
        f.app->show_main_app({{"start_character_id", "a"}, {"fresh_chat", true}});
        f.app->show_main_app({{"fresh_chat", true}, {"start_character_id", "a"}});
        f.app->show_main_app({{"fresh_chat", false}, {"start_character_id", "a"}});
        // Six calls leave four entries. The second "a" repeats the current location, and so does
        // the second show_main_app, whose arguments differ only in order. Changing the id or the
        // value of fresh_chat makes a new entry.
        QCOMPARE(f.routes(), (QStringList{"show_character_detail", "show_character_detail",
                                          "show_main_app", "show_main_app"}));
        // Going back replays the stored arguments.
        f.app->frame().back();
        QCOMPARE(f.app->frame().history().entries()[2].kwargs.value("fresh_chat").toBool(), true);
        QCOMPARE(f.app->frame().history().index(), 2);
    }

    void shell_stays_between_pages_and_is_rebuilt_after_a_setup_screen() {
        Fixture f;
        f.app->show_chats_page();
        // QPointer turns null when its object is destroyed, which lets the test tell a deleted
        // shell from one that the frame has merely let go of.
        QPointer<QWidget> shell = f.app->frame().shell_frame();
        QPointer<QLabel> status = f.app->frame().status_text();
        QCOMPARE(status->text(), QStringLiteral(" STARTING"));
        QCOMPARE(f.app->frame().status_dot()->palette().color(QPalette::WindowText),
                 color("warning"));
        f.app->show_personas_page();
        // Widgets may be deleted later, from the event loop. Without this flush the old page's
        // title could still be found and counted below.
        quellor::testing::flush_deletions();
        QCOMPARE(f.app->frame().shell_frame(), shell.data());
        QCOMPARE(f.app->frame().status_text(), status.data());
        QCOMPARE(f.page_title(), QStringLiteral("Personas"));
        // Only the new page is left in the host: the chats page went with its title.
        QCOMPARE(f.app->frame().page_host()->findChildren<QLabel*>("page_title").size(), 1);

        f.app->show_model_setup_choice();
        QVERIFY(!f.app->frame().shell_frame());
        QVERIFY(f.app->frame().nav_buttons().empty());
        QVERIFY(!f.app->frame().account_button());
        quellor::testing::flush_deletions();
        QVERIFY(!shell);

        f.app->show_discover_page();
        QVERIFY(f.app->frame().shell_frame());
        QVERIFY(f.app->frame().shell_frame() != shell.data());
        // The history survived the set-up screen: back returns to the last recorded page.
        f.app->frame().back();
        // The set-up screen added no entry: the list is Chats, Personas, Discover, so one step
        // back from Discover lands on Personas.
        QCOMPARE(f.page_title(), QStringLiteral("Personas"));
    }

    void active_item_is_highlighted() {
        Fixture f;
        f.app->show_characters_page();
        for (const auto& [text, item] : f.app->frame().nav_buttons()) {
            const bool on = text == QLatin1String("Characters");
            QCOMPARE(item->cget("bg").value<QColor>(), color(on ? "selected" : "panel"));
            QCOMPARE(item->cget("fg").value<QColor>(), color(on ? "text" : "muted"));
            QCOMPARE(item->cget("font").value<QFont>().bold(), on);
            QCOMPARE(item->cget("activebackground").value<QColor>(), color("selected"));
        }
        // No button carries this name, so the highlight is taken from Characters and given to
        // none.
        f.app->frame().set_active_navigation("Nowhere");
        for (const auto& [text, item] : f.app->frame().nav_buttons()) {
            QCOMPARE(item->cget("bg").value<QColor>(), color("panel"));
        }
    }

    void sidebar_shows_pages_tools_and_a_signed_out_account() {
        Fixture f;
        f.app->show_chats_page();
        QStringList items;
        for (const char* name :
             {"nav_chats", "nav_characters", "nav_personas", "nav_discover", "nav_review"}) {
            auto* item = f.app->root()->findChild<quellor::ui::RoundedButton*>(name);
            QVERIFY(item != nullptr);
            items << item->text();
        }
        QCOMPARE(items, (QStringList{"Chats", "Characters", "Personas", "Discover", "Review"}));
        // The button is created even when signed out, and findChild also returns hidden widgets,
        // so the loop above finds it; only its visibility differs.
        QVERIFY(f.app->frame().review_button()->isHidden());
        for (const char* name : {"tool_models", "tool_settings", "tool_trust_center"}) {
            QVERIFY(f.app->root()->findChild<quellor::ui::RoundedButton*>(name) != nullptr);
        }
        QCOMPARE(f.app->frame().account_button()->text(), QStringLiteral("Sign In"));
        QCOMPARE(f.app->frame().account_button()->cget("fg").value<QColor>(), color("muted"));
        QCOMPARE(f.app->frame().back_button()->text(), QStringLiteral("\u2190"));
        // The button's text is just an arrow, so a screen reader depends on the separate
        // accessible name.
        QAccessibleInterface* back =
            QAccessible::queryAccessibleInterface(f.app->frame().back_button());
        QCOMPARE(back->text(QAccessible::Name), QStringLiteral("Back"));
        QVERIFY(back->state().disabled);
    }

    void top_bar_centres_the_lockup_and_the_status_chip() {
        Fixture f;
        f.app->show_chats_page();
        // Layouts settle their geometry when the window is shown, so measuring has to wait until
        // it is exposed.
        f.root->show();
        auto* bar = f.root->findChild<QWidget*>("top_bar");
        QVERIFY(QTest::qWaitForWindowExposed(f.root.get()));
        QCOMPARE(bar->height(), 64);
        const QRect inner = bar->contentsRect();  // inside the one-pixel border
        struct Part {
            const char* name;
            bool at_left;
            int side_gap;  // from the bar's left or right edge
            int min_gap;   // least room above and below
        };
        for (const Part& part : {Part{"brand_lockup_compact", true, 18, 10},
                                 Part{"local_status_chip", false, 16, 14}}) {
            auto* widget = bar->findChild<QWidget*>(part.name);
            QVERIFY2(widget != nullptr, part.name);
            // geometry() is relative to the widget's parent, so comparing it with the bar's
            // rectangle holds only while the part is a direct child of the bar.
            const QRect box = widget->geometry();
            // QRect::bottom() is the last row inside the rectangle, so subtracting like edges
            // gives the free rows. With a bar of 64 and a one-pixel border, inner runs from 1 to
            // 62; a chip 34 high at rows 15 to 48 leaves 14 on both sides, the least allowed. An
            // odd remainder cannot be split evenly, hence the tolerance of one pixel.
            const int above = box.top() - inner.top();
            const int below = inner.bottom() - box.bottom();
            QVERIFY2(std::abs(above - below) <= 1, part.name);
            QVERIFY2(above >= part.min_gap && below >= part.min_gap, part.name);
            const int side = part.at_left ? box.left() - inner.left() : inner.right() - box.right();
            QCOMPARE(side, part.side_gap);
        }
    }

    void status_chip_opens_the_status_dialog_and_reads_as_a_button() {
        Fixture f;
        f.app->show_chats_page();
        QAccessibleInterface* chip =
            QAccessible::queryAccessibleInterface(f.app->frame().status_chip());
        QCOMPARE(chip->role(), QAccessible::Button);
        QCOMPARE(chip->text(QAccessible::Name), QStringLiteral("Local AI status: starting"));
        QCOMPARE(f.app->frame().status_text()->cursor().shape(), Qt::PointingHandCursor);
        quellor::testing::click(f.app->frame().status_text());  // the label passes the click up
        QVERIFY(QTest::qWaitFor(
            [&] { return f.app->root()->findChild<QDialog*>("local_status_dialog") != nullptr; }));
        QCOMPARE(f.app->theme().themed_windows().size(), std::size_t{2});
    }

    void install_twice_changes_nothing() {
        Fixture f;
        f.app->show_chats_page();
        // Showing Chats has already recorded a visit, so navigation is in place before this call.
        // Repeating it must neither lose that entry nor make the Personas visit count twice.
        f.app->frame().install_navigation();
        f.app->show_personas_page();
        QCOMPARE(f.routes().size(), 2);
    }
};

// QTest finds the test slots through the meta-object. As the Q_OBJECT class is defined in a source
// file, its generated moc code has to be included after it.
QUELLOR_UI_TEST_MAIN(NavigationTest)
#include "navigation_test.moc"
