/*
 * Works the main window through key presses, mouse clicks and accessibility queries, and checks
 * where the focus lands, which page is shown and what a screen reader would be told. Tests that
 * press keys through Fixture first wait until its window is active, because the focus widget that
 * receives the keys exists only in an active window. They then put the focus on a named widget,
 * send keys and read back the focused object name or the page title. Page changes may finish on a
 * later turn of the event loop, so some checks flush deletions or retry until the focus has
 * settled.
 */
#include <memory>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QTimer>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "chat_test_fixture.h"
#include "support/test_env.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::app::QuellorApp;
using quellor::ui::color;

// The shell by keyboard, mouse side buttons and screen reader, with real key events.
class ShellKeyboardTest : public QObject {
    Q_OBJECT

  private:
    // The shown, active main window on a first page (no engine check), in its own data folder.
    struct Fixture {
        // Members are built in this order and destroyed in reverse, so the window and the
        // controller under it are gone before the data folder is. The app pointer is not an owner;
        // root is.
        quellor::testing::TempAppData data;
        std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
        QuellorApp* app = new QuellorApp(root.get(), true);

        Fixture() {
            // Showing Chats first makes it the oldest history entry, which the tests of the back
            // and forward buttons count on.
            app->show_chats_page();
            root->show();
            root->activateWindow();
        }
        // Until the window is active, setFocus does not make a widget the application's focus
        // widget, and keys would go to root instead.
        bool active() const { return QTest::qWaitForWindowActive(root.get()); }
        QWidget* find(const QString& name) const { return root->findChild<QWidget*>(name); }
        QString focused() const {
            QWidget* focus = QApplication::focusWidget();
            // No focus at all gives an empty name, so a comparison fails with a readable
            // difference instead of using a null pointer.
            return focus != nullptr ? focus->objectName() : QString();
        }
        // A key press as the user makes it: delivered to whatever has the focus.
        void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
            // Looked up afresh for each press, since a Tab before it may have moved the focus.
            // With no focus, the key goes to the window itself.
            QWidget* target = QApplication::focusWidget();
            QTest::keyClick(target != nullptr ? target : root.get(), key, modifiers);
        }
        QString page_title() const {
            return quellor::testing::shown_page_title(app->frame().page_host());
        }
    };

  private Q_SLOTS:
    void tab_and_shift_tab_walk_the_shell() {
        Fixture f;
        QVERIFY(f.active());
        f.app->show_personas_page();          // back is enabled, forward is not (so it is skipped)
        quellor::testing::flush_deletions();  // the page's widgets show on the next turn
        f.find("local_status_chip")->setFocus(Qt::TabFocusReason);
        // Reading order: the top bar, the sidebar, then the page's header and content.
        const QStringList order = {"local_status_chip",
                                   "browser_back_button",
                                   "nav_chats",
                                   "nav_characters",
                                   "nav_personas",
                                   "nav_discover",
                                   "tool_models",
                                   "tool_settings",
                                   "tool_trust_center",
                                   "tool_trash",
                                   "account_nav_button",
                                   "personas_create_button",
                                   "personas_create_first_button",
                                   "local_status_chip"};
        // The expected list begins and ends with the status chip, so its 14 names need 13 presses
        // and prove that Tab comes full circle.
        QStringList forward{f.focused()};
        for (int i = 1; i < order.size(); ++i) {
            f.press(Qt::Key_Tab);
            forward << f.focused();
        }
        QCOMPARE(forward, order);
        // The forward walk ended on the chip, which is also where the backward walk has to start.
        QStringList backward{f.focused()};
        for (int i = 1; i < order.size(); ++i) {
            // Qt reports Shift+Tab as its own key, Backtab, so a Tab with the Shift modifier would
            // not be the same event.
            f.press(Qt::Key_Backtab, Qt::ShiftModifier);
            backward << f.focused();
        }
        QStringList reversed(order.rbegin(), order.rend());
        QCOMPARE(backward, reversed);
    }

    void a_page_opens_with_its_main_field_or_action_focused_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("focus");
        QTest::newRow("chats") << "chats"
                               << "chats_new_chat_button";
        QTest::newRow("characters") << "characters"
                                    << "characters_create_button";
        QTest::newRow("personas") << "personas"
                                  << "personas_create_button";
    }

    void a_page_opens_with_its_main_field_or_action_focused() {
        QFETCH(QString, page);
        QFETCH(QString, focus);
        Fixture f;
        QVERIFY(f.active());
        // At start, the first page's action has the focus (not nothing, not the status chip).
        QTRY_COMPARE(f.focused(), QStringLiteral("chats_new_chat_button"));
        if (page == QLatin1String("characters")) {
            f.app->show_characters_page();
        } else if (page == QLatin1String("personas")) {
            f.app->show_personas_page();
        } else {
            // Chats is already open, so the test leaves it and returns; otherwise the focus from
            // the start would pass the check without the page being opened again.
            f.app->show_characters_page();
            f.app->show_chats_page();
        }
        // Retried, because a page may take the focus only after control is back in the event loop.
        QTRY_COMPARE(f.focused(), focus);
    }

    void the_chat_page_opens_with_the_composer_focused() {
        quellor::testing::ChatAppFixture f;
        f.root->show();
        // The window is shown and activated here, as this test uses a different fixture. Its
        // checks compare widget pointers, so the focus must be on that very widget and not just on
        // one of the same name.
        f.root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.root.get()));
        f.app->show_chats_page();
        QTRY_COMPARE(QApplication::focusWidget(),
                     f.root->findChild<QWidget*>(QStringLiteral("chats_new_chat_button")));
        // Enter on "+ New Chat" opens a new chat, ready to type in.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(QApplication::focusWidget(),
                     f.root->findChild<QWidget*>(QStringLiteral("entry")));
    }

    void the_sidebar_keeps_the_focus_of_a_keyboard_user() {
        Fixture f;
        QVERIFY(f.active());
        f.find("nav_personas")->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Return);
        QCOMPARE(f.page_title(), QStringLiteral("Personas"));
        // The replaced page is deleted later, and deleting widgets can move the focus, so the
        // check comes after that has happened.
        quellor::testing::flush_deletions();
        QCOMPARE(f.focused(), QStringLiteral("nav_personas"));
        // The rest of the sidebar (Discover, four tools, the account), then the page.
        for (int i = 0; i < 7; ++i) {
            // The first six presses end on the account button; the seventh leaves the sidebar for
            // the page.
            f.press(Qt::Key_Tab);
        }
        QCOMPARE(f.focused(), QStringLiteral("personas_create_button"));
    }

    void a_rebuilt_control_keeps_the_focus() {
        Fixture f;
        for (const char* name : {"Ada", "Bo"}) {
            // Both personas are saved before the page is opened, so its first drawing already
            // lists Ada and then Bo.
            f.app->stores().personas->save_persona({{"name", name}});
        }
        QVERIFY(f.active());
        f.app->show_personas_page();
        quellor::testing::flush_deletions();
        // A lambda that searches each time, because redrawing the list replaces the buttons and
        // old pointers would no longer be valid.
        const auto duplicates = [&f] {
            return f.root->findChildren<QWidget*>(QStringLiteral("persona_duplicate_button"));
        };
        QCOMPARE(duplicates().size(), 2);
        duplicates().at(1)->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Space);  // duplicates Bo; the list is drawn again
        QTRY_COMPARE(duplicates().size(), 3);
        // Index 1 is still Bo, as the copy is listed further down. The focus must be on the new
        // button for the same persona, not merely on some duplicate button.
        QTRY_VERIFY(duplicates().at(1)->hasFocus());
        // Tab goes on from there in reading order: Bo's "Set Default".
        f.press(Qt::Key_Tab);
        // Each persona has a button with this object name, so the search is limited to the
        // container of Bo's buttons.
        QWidget* bo_actions = duplicates().at(1)->parentWidget();
        QCOMPARE(QApplication::focusWidget(),
                 bo_actions->findChild<QWidget*>(QStringLiteral("persona_set_default_button")));
    }

    void message_boxes_answer_a_stray_enter_safely_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<bool>("yes");
        // Whether the Yes button is expected in the danger colour.
        QTest::addColumn<bool>("destructive");
        QTest::newRow("Enter on a delete")
            << "Delete character" << QList<int>{Qt::Key_Return} << false << true;
        QTest::newRow("Escape") << "Delete character" << QList<int>{Qt::Key_Escape} << false
                                << true;
        QTest::newRow("Tab, Enter")
            << "Delete character" << QList<int>{Qt::Key_Tab, Qt::Key_Return} << true << true;
        QTest::newRow("Enter on a plain question")
            << "Publish character" << QList<int>{Qt::Key_Return} << false << false;
        QTest::newRow("Tab, Space on a plain question")
            << "Publish character" << QList<int>{Qt::Key_Tab, Qt::Key_Space} << true << false;
    }

    void message_boxes_answer_a_stray_enter_safely() {
        QFETCH(QString, title);
        QFETCH(QList<int>, keys);
        QFETCH(bool, yes);
        QFETCH(bool, destructive);
        QWidget parent;
        parent.show();
        const QString text = QStringLiteral("Delete Mara Quill?\n\nThis cannot be undone.");
        QString heading;
        QString body;
        QColor yes_colour;
        // ask_yes_no does not return until the box is answered, so the answer is queued first and
        // runs inside the box's own event loop. The captured locals stay valid because this
        // function is still waiting at that point.
        QTimer::singleShot(0, &parent, [&] {
            auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), title);
            // The texts and the colour are copied out before any key is sent, since the box may be
            // gone once it is answered.
            heading = box->findChild<QLabel*>("message_box_title")->text();
            body = box->findChild<QLabel*>("message_box_text")->text();
            yes_colour = box->findChild<quellor::ui::RoundedButton*>("message_box_yes")
                             ->cget("fg")
                             .value<QColor>();
            // No has the focus at first, which is why a lone Enter declines and Yes takes a Tab
            // before it.
            QCOMPARE(box->focusWidget()->objectName(), QStringLiteral("message_box_no"));
            for (int key : keys) {
                // The focus is read again for each key: after Tab, the next key has to reach Yes
                // rather than No.
                QTest::keyClick(box->focusWidget(), static_cast<Qt::Key>(key));
            }
        });
        QCOMPARE(quellor::ui::dialogs::ask_yes_no(&parent, title, text), yes);
        QCOMPARE(heading, title);
        QCOMPARE(body, text);
        // Every row passes the same body text, so the colour has to follow from the title: red for
        // "Delete character", not for "Publish character".
        QCOMPARE(yes_colour == color("danger"), destructive);
    }

    void enter_and_space_activate_the_focused_item_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("page");
        QTest::newRow("Return") << int(Qt::Key_Return) << "nav_characters"
                                << "Characters";
        // Qt has separate codes for Return and the keypad's Enter, so handling one does not cover
        // the other.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << "nav_discover"
                                      << "Discover";
        QTest::newRow("Space") << int(Qt::Key_Space) << "nav_personas"
                               << "Personas";
    }

    void enter_and_space_activate_the_focused_item() {
        QFETCH(int, key);
        QFETCH(QString, item);
        QFETCH(QString, page);
        Fixture f;
        QVERIFY(f.active());
        f.find(item)->setFocus(Qt::TabFocusReason);
        f.press(static_cast<Qt::Key>(key));
        // The fixture starts on Chats and no row expects Chats, so a key that does nothing fails
        // here.
        QCOMPARE(f.page_title(), page);
        QCOMPARE(f.focused(), item);  // the sidebar stays, and so does the focus
    }

    void space_on_the_status_chip_opens_the_status_dialog() {
        Fixture f;
        QVERIFY(f.active());
        f.find("local_status_chip")->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Space);
        // The window opens once the engine's state has been read off the UI thread.
        QVERIFY(QTest::qWaitFor(
            [&] { return f.root->findChild<QDialog*>("local_status_dialog") != nullptr; }));
        QCOMPARE(f.root->findChild<QDialog*>("local_status_dialog")->windowTitle(),
                 QStringLiteral("Local AI Status"));
    }

    void a_history_button_that_turns_disabled_hands_the_focus_on() {
        Fixture f;
        QVERIFY(f.active());
        // This gives the history exactly one step back, so the Return below reaches the oldest
        // entry.
        f.app->show_characters_page();
        f.find("browser_back_button")->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Return);
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
        // With nothing older left the button disables itself while focused. A disabled widget
        // cannot keep the focus, so it passes to the forward button, and the next Space works
        // without another Tab.
        QVERIFY(f.app->frame().back_button()->disabled());
        QCOMPARE(f.focused(), QStringLiteral("browser_forward_button"));
        f.press(Qt::Key_Space);
        QCOMPARE(f.page_title(), QStringLiteral("Characters"));
    }

    void alt_arrows_and_mouse_side_buttons_drive_the_history() {
        Fixture f;
        QVERIFY(f.active());
        f.app->show_characters_page();
        f.app->show_personas_page();
        // The focus sits on an ordinary sidebar button, so the Alt shortcuts must work without the
        // history buttons being focused.
        f.find("nav_discover")->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(f.page_title(), QStringLiteral("Characters"));
        f.press(Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(f.page_title(), QStringLiteral("Chats"));
        f.press(Qt::Key_Right, Qt::AltModifier);
        QCOMPARE(f.page_title(), QStringLiteral("Characters"));
        // The side buttons work wherever the pointer is, even over a button that keeps presses.
        QTest::mouseClick(f.app->frame().page_host(), Qt::ForwardButton);
        QCOMPARE(f.page_title(), QStringLiteral("Personas"));
        // The back button of the mouse must not count as a click on the item under it: that would
        // open Chats, while history leads from Personas to Characters.
        QTest::mouseClick(f.find("nav_chats"), Qt::BackButton);
        QCOMPARE(f.page_title(), QStringLiteral("Characters"));
        // Moving through the history adds nothing: Chats, Characters and Personas remain the only
        // entries after five moves.
        QCOMPARE(f.app->frame().history().entries().size(), std::size_t{3});
    }

    void focus_ring_shows_only_with_keyboard_focus() {
        Fixture f;
        QVERIFY(f.active());
        auto* item = qobject_cast<quellor::ui::RoundedButton*>(f.find("nav_characters"));
        const auto ring_pixel = [item] {
            const QImage image = item->grab().toImage();
            // One pixel in from the left edge at half height, where the ring is drawn and no text
            // or icon interferes with the colour.
            return QColor(image.pixel(1, image.height() / 2));
        };
        QCOMPARE(ring_pixel(), color("panel"));
        // A click keeps the mouse look: it opens the page but takes no focus.
        quellor::testing::click(item);
        QCOMPARE(f.page_title(), QStringLiteral("Characters"));
        QVERIFY(!item->hasFocus());

        // Focus is set on the item before and moved on by Tab, so the tested button receives it
        // the way a keyboard user gives it.
        f.find("nav_chats")->setFocus(Qt::TabFocusReason);
        f.press(Qt::Key_Tab);
        QVERIFY(item->hasFocus());
        QCOMPARE(ring_pixel(), color("accent_hover"));
        f.press(Qt::Key_Tab);
        QCOMPARE(ring_pixel(), color("selected"));  // the active page's own background again

        // On an accent button the accent would vanish, so the ring takes the text colour.
        auto* primary = quellor::ui::button(
            f.app->frame().page_host(), "Send", [] {}, true);
        // In the layout the button gets a real size, and the page host, as its parent, will delete
        // it.
        f.app->frame().page_host()->layout()->addWidget(primary);
        primary->show();
        primary->setFocus(Qt::TabFocusReason);
        QVERIFY(primary->hasFocus());
        const QImage image = primary->grab().toImage();
        QCOMPARE(QColor(image.pixel(1, image.height() / 2)), color("text"));
    }

    void screen_readers_hear_the_current_page_and_one_status_chip() {
        Fixture f;
        // Asks for the state anew on every call, so each answer reflects the page open at that
        // moment. No key is pressed in this test, so it does not wait for an active window.
        const auto selected = [&f](const char* name) {
            return QAccessible::queryAccessibleInterface(f.find(name))->state().selected;
        };
        QVERIFY(selected("nav_chats"));
        QVERIFY(!selected("nav_characters"));
        QVERIFY(
            QAccessible::queryAccessibleInterface(f.find("nav_characters"))->state().selectable);
        f.app->show_characters_page();
        QVERIFY(!selected("nav_chats"));
        QVERIFY(selected("nav_characters"));
        QVERIFY(!selected("tool_models"));  // tools are not pages

        QAccessibleInterface* chip =
            QAccessible::queryAccessibleInterface(f.find("local_status_chip"));
        QCOMPARE(chip->role(), QAccessible::Button);
        QCOMPARE(chip->text(QAccessible::Name), QStringLiteral("Local AI status: starting"));
        // With no children the chip is read as a single item, rather than once for itself and
        // again for its inner labels.
        QCOMPARE(chip->childCount(), 0);
        // The accessible name follows the visible label: " RUNNING" loses its leading space and is
        // put in lower case, giving "Local AI status: running".
        f.app->frame().status_text()->setText(QStringLiteral(" RUNNING"));
        QCOMPARE(chip->text(QAccessible::Name), QStringLiteral("Local AI status: running"));
    }
};

QUELLOR_UI_TEST_MAIN(ShellKeyboardTest)
#include "shell_keyboard_test.moc"
