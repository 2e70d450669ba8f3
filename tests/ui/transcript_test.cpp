/*
 * Drives a real `TranscriptView` with synthetic mouse, keyboard and context menu events and checks
 * the geometry, text, signals and clipboard that result. The helpers build rows, show a view and
 * turn text positions into viewport points, so the slots can say what the user does without fixed
 * coordinates. Rows arrive either in bulk through `set_rows` or singly through the insert methods,
 * and events must be processed before their geometry is read. Toolbar, menu and stream all depend
 * on the row set: replacing it removes the toolbar and ends the stream. The clipboard is shared by
 * the whole process, so slots that copy compare against text of their own.
 */
#include <memory>
#include <vector>

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "support/test_env.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_view.h"
#include "ui_test_helpers.h"

using quellor::testing::send_enter;
using quellor::testing::send_leave;
using quellor::testing::send_mouse;
using quellor::ui::TranscriptRow;
using quellor::ui::TranscriptView;

namespace {

// An empty `id` stands for a message that is not stored, which is what decides whether the edit,
// retry and delete actions are offered. The speaker defaults to "Ann" whatever the role, so tests
// that read the speaker pass it explicitly.
TranscriptRow turn(std::optional<std::int64_t> id, const QString& role, const QString& text,
                   const QString& speaker = QStringLiteral("Ann")) {
    TranscriptRow row;
    row.message_id = id;
    row.role = role;
    row.speaker = speaker;
    row.text = text;
    row.initials = QStringLiteral("A");
    return row;
}

// `count` stored turns, alternating user and assistant, ids from 1.
std::vector<TranscriptRow> conversation(int count) {
    std::vector<TranscriptRow> rows;
    for (int i = 0; i < count; ++i) {
        // Row `i` gets id `i + 1`, so row 0 is a user turn with id 1 and row 3 an assistant turn
        // with id 4. Tests that expect an id after hovering a row rely on this offset.
        rows.push_back(turn(i + 1, i % 2 == 0 ? "user" : "assistant",
                            QStringLiteral("Message number %1 with a few words in it.").arg(i + 1),
                            i % 2 == 0 ? "You" : "Ann"));
    }
    return rows;
}

// Returns a view that has been laid out and, where the platform allows it, is the active window,
// which keyboard focus needs. Failing to become active only logs a warning, since many slots work
// without focus.
std::unique_ptr<TranscriptView> shown_view(int width = 900, int height = 600) {
    auto view = std::make_unique<TranscriptView>();
    view->resize(width, height);
    view->show();
    view->activateWindow();
    QCoreApplication::processEvents();
    if (!QTest::qWaitForWindowActive(view.get())) {
        qWarning("the transcript's window did not become active");
    }
    return view;
}

// Sends a move with no button held, which is what sets hovering apart from dragging. The position
// is in viewport coordinates, the same ones `bubble_rect` and `portrait_rect` are used in.
void hover(TranscriptView* view, QPoint viewport_pos) {
    send_mouse(view->viewport(), QEvent::MouseMove, viewport_pos, Qt::NoButton, Qt::NoButton);
}

// Gives the names in child order, so comparing with an expected list checks the order of the
// buttons as well as their presence. Without a toolbar the list is empty.
QStringList toolbar_buttons(const TranscriptView* view) {
    QStringList names;
    if (view->_chat_hover_toolbar() == nullptr) {
        return names;
    }
    for (auto* button : view->_chat_hover_toolbar()->findChildren<quellor::ui::RoundedButton*>()) {
        names << button->objectName();
    }
    return names;
}

// The viewport point just after `prefix` in a row's text, on the text's first line.
QPoint after_text(const TranscriptView* view, int row, const QString& prefix, int line = 0) {
    const QRect text = view->text_rect(row);
    const QFontMetrics metrics(quellor::ui::ui_font(11));
    return QPoint(text.left() + metrics.horizontalAdvance(prefix),
                  text.top() + metrics.height() * line + metrics.height() / 2);
}

// Right-clicks the centre of a row's bubble. `sendEvent` returns once the event has been handled,
// so the menu must be opened without blocking for its result. The caller gets the menu while it is
// still open and has to close it.
QMenu* open_menu(TranscriptView* view, int row) {
    const QPoint at = view->bubble_rect(row).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &event);
    return view->findChild<QMenu*>("transcript_message_menu");
}

// Separators carry no action, so they are left out and the names can be compared directly with the
// expected entries.
QStringList menu_actions(const QMenu* menu) {
    QStringList names;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            names << action->objectName();
        }
    }
    return names;
}

}  // namespace

// The transcript: measurements, layout of turns and notices, the hover toolbar and its timing,
// text selection and copying, the context menu and streaming.
class TranscriptTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The row width is the view's width less 64: 900 gives 836 and 2000 gives 1936, while 400
    // would give 336 and gets 456 instead. Wrap lengths have a lower limit of 322 as well, and
    // upper ones of 760 for turns and 680 for notices, so the two differ only in wide views.
    void measurements_follow_the_width_data() {
        QTest::addColumn<int>("width");  // 0: never sized
        QTest::addColumn<int>("row_width");
        QTest::addColumn<int>("wrap");
        QTest::addColumn<int>("notice_wrap");
        QTest::newRow("400 px") << 400 << 456 << 322 << 322;
        QTest::newRow("2000 px") << 2000 << 1936 << 760 << 680;
        QTest::newRow("900 px") << 900 << 836 << 558 << 558;
        QTest::newRow("unreadable: as 900 px") << 0 << 836 << 558 << 558;
    }

    void measurements_follow_the_width() {
        QFETCH(int, width);
        QFETCH(int, row_width);
        QFETCH(int, wrap);
        QFETCH(int, notice_wrap);
        TranscriptView view;
        // With width 0 the view is left untouched. Qt gives an unsized widget a default size of
        // its own, so getting the figures for 900 px shows that this default is not taken for a
        // real measurement.
        if (width > 0) {
            view.resize(width, 300);
        }
        QCOMPARE(view._chat_turn_row_width(), row_width);
        QCOMPARE(view._chat_turn_wraplength(), wrap);
        QCOMPARE(view._chat_notice_wraplength(), notice_wrap);
    }

    void turns_sit_at_their_side_and_notices_centred() {
        auto view = shown_view();
        // The second argument tells whether the turn is being streamed; `false` inserts a finished
        // one.
        view->_insert_conversation_turn(turn(1, "user", "Hi there"), false);
        view->_insert_conversation_turn(turn(2, "assistant", "Hello"), false);
        QVERIFY(view->_insert_chat_notice("The night falls."));
        QCoreApplication::processEvents();
        const int viewport_w = view->viewport()->width();
        // In a narrow view the row width can exceed the viewport, as 456 does at 400 px, so it is
        // cut to the viewport before the row is centred.
        const int row_w = std::min(view->_chat_turn_row_width(), viewport_w);
        const int row_left = (viewport_w - row_w) / 2;
        const int row_right = row_left + row_w;

        const QRect user_bubble = view->bubble_rect(0);
        const QRect user_strip = view->portrait_rect(0);
        // `QRect::right()` is the last column inside the rectangle, one less than the edge, hence
        // the + 1 here and the - 1 in the gap calculations. The portrait ends flush with the row,
        // and 10 px separate it from the bubble.
        QCOMPARE(user_strip.right() + 1, row_right);
        QCOMPARE(user_strip.left() - user_bubble.right() - 1, 10);
        QCOMPARE(user_strip.width(), 42);
        QCOMPARE(user_strip.height(), user_bubble.height());

        const QRect reply_bubble = view->bubble_rect(1);
        const QRect reply_strip = view->portrait_rect(1);
        QCOMPARE(reply_strip.left(), row_left);
        QCOMPARE(reply_bubble.left() - reply_strip.right() - 1, 10);
        QCOMPARE(reply_strip.top(), reply_bubble.top());

        const QRect notice = view->bubble_rect(2);
        // One pixel of tolerance absorbs the rounding when an odd width is halved.
        QVERIFY(qAbs(notice.center().x() - viewport_w / 2) <= 1);
        QVERIFY(view->portrait_rect(2).isNull());
    }

    // At 400 px the wrap length is 322. The lower bound of 250 shows that lines are filled and not
    // broken early, and the height of more than five lines shows that wrapping really happened.
    void long_text_wraps_at_the_wrap_length() {
        auto view = shown_view(400, 600);
        view->_insert_conversation_turn(turn(1, "assistant", QString("word ").repeated(80)), false);
        QCoreApplication::processEvents();
        const QRect text = view->text_rect(0);
        QVERIFY(text.width() <= 322);
        QVERIFY(text.width() > 250);
        QVERIFY(text.height() > 5 * QFontMetrics(quellor::ui::ui_font(11)).height());
    }

    void notice_white_space_collapses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");  // empty: nothing inserted
        QTest::newRow("line breaks and repeated blanks") << "  Setup:\n\n  the   night\tfalls \r\n"
                                                         << "Setup: the night falls";
        QTest::newRow("blank") << " \n\t  "
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    // The insert method's return value says whether a row was added. Text consisting of white
    // space alone must return false and leave the view without rows, rather than produce an empty
    // notice.
    void notice_white_space_collapses() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        auto view = shown_view();
        QCOMPARE(view->_insert_chat_notice(text), !shown.isEmpty());
        QCOMPARE(view->row_count(), shown.isEmpty() ? 0 : 1);
        if (!shown.isEmpty()) {
            QCOMPARE(view->row_at(0)->text, shown);
        }
    }

    // An empty role is treated like "assistant" and gets all three buttons. A user turn has no
    // retry, as there is no response to ask for again.
    void toolbar_buttons_follow_the_role_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QStringList>("buttons");
        const QStringList all{"message_action_retry", "message_action_edit",
                              "message_action_delete"};
        QTest::newRow("character turn") << "assistant" << all;
        QTest::newRow("missing role counts as assistant") << "" << all;
        QTest::newRow("user turn")
            << "user" << QStringList{"message_action_edit", "message_action_delete"};
    }

    void toolbar_buttons_follow_the_role() {
        QFETCH(QString, role);
        QFETCH(QStringList, buttons);
        auto view = shown_view();
        view->set_rows({turn(7, role, "Some words")}, true);
        // The toolbar is only created on hover, so the pointer has to reach the bubble before
        // anything can be read from it.
        hover(view.get(), view->bubble_rect(0).center());
        QVERIFY(view->_chat_hover_toolbar() != nullptr);
        QCOMPARE(view->message_actions_id(), std::optional<std::int64_t>(7));
        QCOMPARE(toolbar_buttons(view.get()), buttons);
        const QStringList symbols{"\u21bb", "\u270e", "\u232b"};
        const QStringList tips{"Re-try response", "Edit message", "Delete from here"};
        for (auto* button :
             view->_chat_hover_toolbar()->findChildren<quellor::ui::RoundedButton*>()) {
            // Lines up the two-button list with the three-entry tables from the end, since the
            // user turn lacks the first entry. There, "edit" has index 0 and becomes 3 - 2 + 0 =
            // 1; with three buttons the offset is zero.
            const qsizetype i =
                symbols.size() - buttons.size() + buttons.indexOf(button->objectName());
            QCOMPARE(button->text(), symbols[i]);
            QCOMPARE(button->accessibleName(), tips[i]);
            QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        }
    }

    void rows_without_an_id_get_no_toolbar() {
        auto view = shown_view();
        // Three kinds of row have no id: a finished turn that is not stored, a notice and a
        // streaming turn. None may show a toolbar, because its actions need an id to refer to.
        view->_insert_conversation_turn(turn(std::nullopt, "assistant", "Opening line"), false);
        view->_insert_chat_notice("A notice");
        view->_insert_conversation_turn(turn(std::nullopt, "assistant", "Streaming"), true);
        QCoreApplication::processEvents();
        for (int row = 0; row < 3; ++row) {
            hover(view.get(), view->bubble_rect(row).center());
            QVERIFY2(view->_chat_hover_toolbar() == nullptr, qPrintable(QString::number(row)));
        }
        // The same opening line once stored and re-rendered gets it.
        view->set_rows({turn(1, "assistant", "Opening line")}, true);
        hover(view.get(), view->bubble_rect(0).center());
        QVERIFY(view->_chat_hover_toolbar() != nullptr);
    }

    void toolbar_stays_inside_the_top_and_bottom_edges_data() {
        QTest::addColumn<bool>("near_top");
        QTest::newRow("near the top") << true;
        QTest::newRow("near the bottom") << false;
    }

    // The toolbar is normally centred on the pointer, which one or two pixels from an edge would
    // push it out of the view. There it stops 6 px inside instead. The right margin is 10 px
    // wherever the pointer is.
    void toolbar_stays_inside_the_top_and_bottom_edges() {
        QFETCH(bool, near_top);
        auto view = shown_view(900, 600);
        // The second argument of `set_rows` opens the transcript at its end when true. Sixty turns
        // are more than the view can show, so both edges have messages under them.
        view->set_rows(conversation(60), near_top ? false : true);
        const int y = near_top ? 1 : view->viewport()->height() - 2;
        hover(view.get(), QPoint(view->viewport()->width() / 2, y));
        QWidget* bar = view->_chat_hover_toolbar();
        QVERIFY(bar != nullptr);
        const int top = near_top ? 6 : view->height() - bar->height() - 6;
        QCOMPARE(bar->y(), top);
        QCOMPARE(bar->geometry().right() + 1, view->width() - 10);
        // In between, it is centred on the pointer.
        hover(view.get(), QPoint(view->viewport()->width() / 2 + 1, 300));
        bar = view->_chat_hover_toolbar();
        // The pointer is given in viewport coordinates but the toolbar is placed in those of the
        // view, so the viewport's own offset is added. With an offset of 0 and a bar 40 px high,
        // the bar would start at 300 - 20 = 280.
        QCOMPARE(bar->y(), 300 + view->viewport()->y() - bar->height() / 2);
    }

    // Uses the pending flag and `run_pending_message_actions_hide()` instead of waiting for the
    // 170 ms, so the result does not depend on how busy the machine is.
    void toolbar_hides_170_ms_after_the_pointer_leaves_both() {
        auto view = shown_view();
        view->set_rows(conversation(4), true);
        hover(view.get(), view->bubble_rect(1).center());
        // A `QPointer` becomes null when its object is destroyed, so the last check can tell a
        // deleted toolbar from one that was merely hidden.
        QPointer<QWidget> bar = view->_chat_hover_toolbar();
        QVERIFY(bar != nullptr);

        // Leaving the message starts the 170 ms; reaching the toolbar in time keeps it.
        send_leave(view->viewport());
        QVERIFY(view->message_actions_hide_pending());
        QCOMPARE(view->message_actions_hide_delay(), 170);
        QVERIFY(view->_chat_hover_toolbar() != nullptr);
        send_enter(bar);
        QVERIFY(!view->message_actions_hide_pending());
        // Entering the toolbar has cancelled the hide, so running the pending one now must do
        // nothing and leave the very same toolbar in place.
        view->run_pending_message_actions_hide();
        QCOMPARE(view->_chat_hover_toolbar(), bar.data());

        // A button shows its tooltip 5 px above it, centred on it.
        auto* edit = bar->findChild<quellor::ui::RoundedButton*>("message_action_edit");
        send_enter(edit);
        QLabel* tip = view->_chat_hover_tooltip();
        QVERIFY(tip != nullptr);
        QCOMPARE(tip->text(), QStringLiteral("Edit message"));
        // Maps the middle of the button's top edge into the view's coordinates, the ones the
        // tooltip's geometry is in.
        const QPoint edit_top = edit->mapTo(view.get(), QPoint(edit->width() / 2, 0));
        QCOMPARE(tip->geometry().bottom() + 1, edit_top.y() - 5);
        QVERIFY(qAbs(tip->geometry().center().x() - edit_top.x()) <= 1);
        send_leave(edit);
        QVERIFY(view->_chat_hover_tooltip() == nullptr);

        // Resting outside both for 170 ms removes it.
        send_leave(bar);
        QVERIFY(view->message_actions_hide_pending());
        view->run_pending_message_actions_hide();
        // The view forgets the toolbar at once, but the widget itself is only destroyed when
        // deferred deletions are delivered, hence the flush before checking `bar`.
        QVERIFY(view->_chat_hover_toolbar() == nullptr);
        quellor::testing::flush_deletions();
        QVERIFY(bar.isNull());
    }

    void moving_to_another_part_or_message_rebuilds_the_toolbar() {
        auto view = shown_view();
        view->set_rows(conversation(6), true);
        hover(view.get(), view->bubble_rect(2).center());
        QCOMPARE(view->message_actions_id(), std::optional<std::int64_t>(3));
        hover(view.get(), view->bubble_rect(3).center());
        QCOMPARE(view->message_actions_id(), std::optional<std::int64_t>(4));
        const int first_y = view->_chat_hover_toolbar()->y();
        // The portrait has the same top and height as the bubble, so their centres are level. The
        // extra 3 px move the pointer vertically, and a toolbar rebuilt for the new part must
        // therefore land at another height.
        hover(view.get(), view->portrait_rect(3).center() + QPoint(0, 3));
        QCOMPARE(view->message_actions_id(), std::optional<std::int64_t>(4));
        QVERIFY(view->_chat_hover_toolbar()->y() != first_y);
        // Leaving the message for empty space below the rows schedules the hide.
        view->set_rows(conversation(1), false);
        hover(view.get(), view->bubble_rect(0).center());
        hover(view.get(), QPoint(10, view->viewport()->height() - 2));
        QVERIFY(view->message_actions_hide_pending());
    }

    void toolbar_click_hides_it_and_asks_for_the_action_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("signal");  // 0 retry, 1 edit, 2 delete
        QTest::newRow("retry") << "message_action_retry" << 0;
        QTest::newRow("edit") << "message_action_edit" << 1;
        QTest::newRow("delete") << "message_action_delete" << 2;
    }

    // `signal` is an index into the three spies. The chosen one must fire exactly once and the
    // others not at all, so a button wired to a second action would be caught.
    void toolbar_click_hides_it_and_asks_for_the_action() {
        QFETCH(QString, button);
        QFETCH(int, signal);
        auto view = shown_view();
        view->set_rows(conversation(2), true);
        QSignalSpy retry(view.get(), &TranscriptView::retry_requested);
        QSignalSpy edit(view.get(), &TranscriptView::edit_requested);
        QSignalSpy del(view.get(), &TranscriptView::delete_requested);
        hover(view.get(), view->bubble_rect(1).center());
        auto* target = view->_chat_hover_toolbar()->findChild<quellor::ui::RoundedButton*>(button);
        QVERIFY(target != nullptr);
        quellor::testing::click(target);
        // The toolbar is gone as soon as the click has been handled, before the event loop runs
        // again, so the request cannot be sent a second time from the same bar.
        QVERIFY(view->_chat_hover_toolbar() == nullptr);
        QSignalSpy* spies[] = {&retry, &edit, &del};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(spies[i]->count(), i == signal ? 1 : 0);
        }
        // The pointer was over row 1, whose id is 2: the signal carries the message's id and not
        // its row number.
        QCOMPARE(spies[signal]->front().front().toLongLong(), 2);
        quellor::testing::flush_deletions();
    }

    // Both ways of replacing the contents, `set_rows` and clearing, must take the toolbar down, as
    // it would otherwise point at a message that is no longer shown.
    void rebuild_removes_the_toolbar() {
        auto view = shown_view();
        view->set_rows(conversation(3), true);
        hover(view.get(), view->bubble_rect(0).center());
        QVERIFY(view->_chat_hover_toolbar() != nullptr);
        view->set_rows(conversation(4), true);
        QVERIFY(view->_chat_hover_toolbar() == nullptr);
        hover(view.get(), view->bubble_rect(3).center());
        view->_clear_chat_transcript();
        QVERIFY(view->_chat_hover_toolbar() == nullptr);
        QCOMPARE(view->row_count(), 0);
    }

    void a_selected_part_of_a_reply_is_copied() {
        auto view = shown_view();
        view->set_rows({turn(1, "user", "Tell me"),
                        turn(2, "assistant", "Hello brave new world\nsecond line here")},
                       true);
        // Emptied first, so text left over from an earlier slot cannot make the copy check pass.
        QApplication::clipboard()->clear();
        const QPoint from = after_text(view.get(), 1, "Hello ");
        const QPoint to = after_text(view.get(), 1, "Hello brave");
        send_mouse(view->viewport(), QEvent::MouseButtonPress, from, Qt::LeftButton,
                   Qt::LeftButton);
        // A move event reports no button of its own; the held left button is passed in the
        // separate set of pressed buttons, and that is what makes this a drag and not a hover.
        send_mouse(view->viewport(), QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        send_mouse(view->viewport(), QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
        QCOMPARE(view->selected_text(), QStringLiteral("brave"));
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("brave"));

        // Across a line break, dragging backwards.
        const QPoint end = after_text(view.get(), 1, "second", 1);
        const QPoint start = after_text(view.get(), 1, "Hello brave new ");
        send_mouse(view->viewport(), QEvent::MouseButtonPress, end, Qt::LeftButton, Qt::LeftButton);
        send_mouse(view->viewport(), QEvent::MouseMove, start, Qt::NoButton, Qt::LeftButton);
        send_mouse(view->viewport(), QEvent::MouseButtonRelease, start, Qt::LeftButton,
                   Qt::NoButton);
        QCOMPARE(view->selected_text(), QStringLiteral("world\nsecond"));

        // A double click selects a word; a click outside the text clears the selection.
        send_mouse(view->viewport(), QEvent::MouseButtonDblClick,
                   after_text(view.get(), 1, "Hello bra"), Qt::LeftButton, Qt::LeftButton);
        QCOMPARE(view->selected_text(), QStringLiteral("brave"));
        quellor::testing::click(view->viewport(), view->portrait_rect(1).center());
        QCOMPARE(view->selected_text(), QString());
    }

    void right_click_offers_copy_and_the_toolbar_actions_data() {
        QTest::addColumn<std::optional<std::int64_t>>("id");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QStringList>("actions");
        QTest::newRow("stored reply")
            << std::optional<std::int64_t>(5) << "assistant"
            << QStringList{"message_menu_copy", "message_action_retry", "message_action_edit",
                           "message_action_delete"};
        QTest::newRow("stored user message")
            << std::optional<std::int64_t>(5) << "user"
            << QStringList{"message_menu_copy", "message_action_edit", "message_action_delete"};
        QTest::newRow("not stored")
            << std::optional<std::int64_t>() << "assistant" << QStringList{"message_menu_copy"};
    }

    // Triggering each action in turn checks the wiring along with the list. A message without an
    // id offers only copying, so none of the three signals may fire for it.
    void right_click_offers_copy_and_the_toolbar_actions() {
        QFETCH(std::optional<std::int64_t>, id);
        QFETCH(QString, role);
        QFETCH(QStringList, actions);
        auto view = shown_view();
        view->set_rows({turn(id, role, "Whole message text")}, true);
        QSignalSpy retry(view.get(), &TranscriptView::retry_requested);
        QSignalSpy edit(view.get(), &TranscriptView::edit_requested);
        QSignalSpy del(view.get(), &TranscriptView::delete_requested);
        QMenu* menu = open_menu(view.get(), 0);
        QVERIFY(menu != nullptr);
        QCOMPARE(menu_actions(menu), actions);
        QApplication::clipboard()->clear();
        // `trigger()` runs an action without going through the menu's own mouse handling, so the
        // menu stays open throughout and is closed by hand at the end.
        for (QAction* action : menu->actions()) {
            action->trigger();
        }
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Whole message text"));
        QCOMPARE(retry.count(), actions.contains("message_action_retry") ? 1 : 0);
        QCOMPARE(edit.count(), id ? 1 : 0);
        QCOMPARE(del.count(), id ? 1 : 0);
        if (id) {
            QCOMPARE(del.front().front().toLongLong(), *id);
        }
        menu->close();
        quellor::testing::flush_deletions();
    }

    void menu_copy_prefers_the_selection() {
        auto view = shown_view();
        view->set_rows({turn(1, "assistant", "Only this part matters")}, true);
        // Start and end are character positions with the end excluded: 5 to 9 in "Only this part
        // matters" covers the characters 5 to 8, which spell "this".
        view->select_text(0, 5, 9);
        QMenu* menu = open_menu(view.get(), 0);
        for (QAction* action : menu->actions()) {
            if (action->objectName() == "message_menu_copy") {
                action->trigger();
            }
        }
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("this"));
        menu->close();
        quellor::testing::flush_deletions();
    }

    void keyboard_reaches_copy_and_the_menu() {
        auto view = shown_view();
        view->set_rows({turn(1, "user", "First"), turn(2, "assistant", "Second reply")}, true);
        view->setFocus();
        // Current message and selection are separate things: this makes row 1 current without
        // selecting any of its text, which is the state Ctrl+C is tested in.
        view->setCurrentIndex(view->model()->index(1, 0));
        QApplication::clipboard()->clear();
        // Without a selection, Ctrl+C copies the current message.
        QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Second reply"));
        QTest::keyClick(view.get(), Qt::Key_Up);
        QCOMPARE(view->currentIndex().row(), 0);
        // A menu opened from the keyboard has no meaningful pointer position, so (0, 0) is passed
        // and the current message counts. That is row 0, a user turn, which is why retry is
        // missing from the expected list.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(0, 0), QPoint(0, 0));
        QCoreApplication::sendEvent(view->viewport(), &event);
        QMenu* menu = view->findChild<QMenu*>("transcript_message_menu");
        QVERIFY(menu != nullptr);
        QCOMPARE(menu_actions(menu), (QStringList{"message_menu_copy", "message_action_edit",
                                                  "message_action_delete"}));
        menu->close();
        quellor::testing::flush_deletions();

        // A re-render (a reply has come in) keeps the message the reader is on.
        view->activateWindow();  // the offscreen platform does not give it back after a popup
        QTRY_VERIFY(view->hasFocus());
        view->set_rows({turn(1, "user", "First"), turn(2, "assistant", "Second reply"),
                        turn(3, "assistant", "Third")},
                       true);
        // The rebuild adds a third message and asks for the end of the chat, yet the current row
        // stays on the first message instead of jumping to the new one.
        QCOMPARE(view->current_row(), 0);
    }

    void keyboard_moves_through_a_long_chat_without_measuring_it_at_once() {
        auto view = shown_view(900, 400);
        view->set_rows(conversation(10000), true);
        QScrollBar* bar = view->verticalScrollBar();
        // Requires the entire bubble to be visible, not merely part of it, so a jump that stops a
        // few pixels short is noticed.
        const auto wholly_in_view = [&view](int row) {
            return view->viewport()->rect().contains(view->bubble_rect(row));
        };
        // Arriving by Tab starts at the last message in view, not at the chat's first one.
        view->clearFocus();
        view->setFocus(Qt::TabFocusReason);
        QCOMPARE(view->current_row(), 9999);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(view->focus_ring_visible());
        QTest::keyClick(view.get(), Qt::Key_Up);
        QCOMPARE(view->current_row(), 9998);

        QTest::keyClick(view.get(), Qt::Key_Home);
        QCOMPARE(view->current_row(), 0);
        QCOMPARE(bar->value(), 0);
        QVERIFY(wholly_in_view(0));
        QTest::keyClick(view.get(), Qt::Key_Down);
        QCOMPARE(view->current_row(), 1);
        QVERIFY(wholly_in_view(1));
        QTest::keyClick(view.get(), Qt::Key_End);
        QCOMPARE(view->current_row(), 9999);
        QVERIFY(wholly_in_view(9999));
        QCOMPARE(bar->value(), bar->maximum());
        // Already on the last of the 10000 messages, so Down has to stay there and neither wrap
        // round nor leave the valid range.
        QTest::keyClick(view.get(), Qt::Key_Down);
        QCOMPARE(view->current_row(), 9999);
        // The rows between were not all measured on the way.
        QVERIFY(view->rows_pending_measure());
    }

    void focus_ring_shows_while_the_keyboard_is_used() {
        auto view = shown_view(900, 400);
        view->set_rows({turn(1, "user", "First"), turn(2, "assistant", "Second reply")}, true);
        // Samples one pixel 3 px to the left of the reply's bubble at half its height. That point
        // falls in the 10 px gap between portrait and bubble, so the accent colour there can only
        // come from the ring.
        const auto ring_shown = [&view] {
            const QRect bubble = view->bubble_rect(1);
            const QImage image = view->viewport()->grab().toImage();
            return image.pixelColor(bubble.left() - 3, bubble.center().y()) ==
                   quellor::ui::color("accent");
        };
        view->clearFocus();
        QVERIFY(!ring_shown());
        view->setFocus(Qt::TabFocusReason);
        QCOMPARE(view->current_row(), 1);
        QVERIFY(ring_shown());
        // A click makes the message current without a ring; the next key shows it again.
        quellor::testing::click(view->viewport(), view->portrait_rect(1).center());
        QVERIFY(view->hasFocus());
        QVERIFY(!ring_shown());
        // Row 1 is already the last one, so the key does not move the current message; it only
        // switches the view back to keyboard use and brings the ring into sight.
        QTest::keyClick(view.get(), Qt::Key_Down);
        QVERIFY(ring_shown());
        view->clearFocus();
        QVERIFY(!ring_shown());
    }

    void streaming_changes_only_the_streaming_row() {
        auto view = shown_view(900, 400);
        view->set_rows(conversation(30), true);
        view->_insert_conversation_turn(turn(std::nullopt, "assistant", ""), true);
        QCoreApplication::processEvents();
        QVERIFY(view->has_streaming_turn());
        // The streaming turn was added after the 30 stored ones, so this is index 30 and the loops
        // below cover exactly the rows that must not change.
        const int last = view->row_count() - 1;
        std::vector<QRect> before;
        for (int row = 0; row < last; ++row) {
            before.push_back(view->visualRect(view->model()->index(row, 0)));
        }
        const int height_before = view->bubble_rect(last).height();

        // Fragments are joined as they come, without separators, so a line break may sit anywhere
        // in one. The "\r\n" in the third has to end up as a plain "\n".
        view->append_streaming_text("The first");
        view->append_streaming_text(" words\nand a new line");
        view->append_streaming_text("\r\nand another");
        QCoreApplication::processEvents();
        QCOMPARE(view->streaming_text(),
                 QStringLiteral("The first words\nand a new line\nand another"));
        QCOMPARE(view->row_at(last)->text, view->streaming_text());
        for (int row = 0; row < last; ++row) {
            // Only heights are compared: the view follows the growing reply to the bottom, so the
            // rows above it move while keeping their size.
            QCOMPARE(view->visualRect(view->model()->index(row, 0)).height(),
                     before[static_cast<std::size_t>(row)].height());
            QCOMPARE(view->row_at(row)->text,
                     QStringLiteral("Message number %1 with a few words in it.").arg(row + 1));
        }
        QVERIFY(view->bubble_rect(last).height() > height_before);
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        QCOMPARE(view->model()->index(last, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("Ann: ") + view->streaming_text());

        // The rebuild after the reply ends the stream; fragments then go nowhere.
        view->set_rows(conversation(31), true);
        QVERIFY(!view->has_streaming_turn());
        // With no streaming turn left, a late fragment must be dropped and not be appended to the
        // stored reply that has taken its place.
        view->append_streaming_text("late");
        QCOMPARE(view->row_at(30)->text, conversation(31).back().text);
    }

    // Rows far from the visible part start with provisional heights that are replaced in the
    // background. Corrections above the visible rows change the total height, so the scroll
    // position has to be adjusted for the reader to see no movement.
    void far_rows_are_measured_later_without_moving_the_view() {
        auto view = shown_view(900, 400);
        view->set_rows(conversation(400), true);
        QVERIFY(view->rows_pending_measure());
        QScrollBar* bar = view->verticalScrollBar();
        bar->setValue(bar->maximum() / 2);
        QCoreApplication::processEvents();
        // Remembers which row is at the top and how far it is scrolled past the edge. The
        // scrollbar value alone would not do, because it may rightly change as heights are
        // corrected.
        const QModelIndex first = view->indexAt(QPoint(0, 0));
        const int offset = view->visualRect(first).top();
        // Events are processed inside the condition because the measuring only advances while the
        // event loop runs.
        QVERIFY(quellor::testing::wait_until([&] {
            QCoreApplication::processEvents();
            return !view->rows_pending_measure();
        }));
        QCoreApplication::processEvents();
        QCOMPARE(view->indexAt(QPoint(0, 0)), first);
        QCOMPARE(view->visualRect(first).top(), offset);
        for (int row = 0; row < view->row_count(); ++row) {
            // Once measured, a row is its bubble plus 14 px of spacing. A row left at its
            // provisional height would fail here.
            QCOMPARE(view->visualRect(view->model()->index(row, 0)).height(),
                     view->bubble_rect(row).height() + 14);
        }
        // Re-opened at the end, the last message is at the bottom edge.
        view->set_rows(conversation(400), true);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());
        // `QRect::bottom()` is the last line inside the rectangle, so a row flush with the
        // viewport's lower edge ends at the height less 1.
        QCOMPARE(view->visualRect(view->model()->index(399, 0)).bottom(),
                 view->viewport()->height() - 1);
    }

    // The accessible text puts the speaker in front, as in "You: Hi", since the side and portrait
    // that show it on screen are not spoken. A notice has no speaker and is read as it stands, and
    // the display role carries the bare message.
    void rows_expose_their_text_to_screen_readers() {
        auto view = shown_view();
        view->set_rows({turn(1, "user", "Hi", "You"), turn(2, "assistant", "Hello", "Ann")}, true);
        view->_insert_chat_notice("Scene: a quiet harbour");
        const QAbstractItemModel* model = view->model();
        QCOMPARE(model->index(0, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("You: Hi"));
        QCOMPARE(model->index(1, 0).data(Qt::DisplayRole).toString(), QStringLiteral("Hello"));
        QCOMPARE(model->index(2, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("Scene: a quiet harbour"));
    }

    void emoji_and_other_scripts_are_drawn() {
        auto view = shown_view();
        view->set_rows({turn(1, "assistant",
                             "\U0001F600\U0001F44D \u0645\u0631\u062d\u0628\u0627 "
                             "\u65e5\u672c\u8a9e")},
                       true);
        const QImage shot = view->viewport()->grab().toImage();
        const QRect text = view->text_rect(0);
        QVERIFY(text.width() > 20);
        const QColor panel = quellor::ui::color("panel");
        int inked = 0;
        // Counts the pixels inside the text's rectangle that differ from the bubble's panel
        // colour. The threshold of 50 is far above zero, so a stray pixel or two does not pass for
        // drawn text.
        for (int y = text.top(); y <= text.bottom(); ++y) {
            for (int x = text.left(); x <= text.right(); ++x) {
                inked += QColor(shot.pixel(x, y)) != panel ? 1 : 0;
            }
        }
        QVERIFY(inked > 50);
    }
};

// As the test class is defined in a source file, the moc output is included after it, where the
// complete class is known.
QUELLOR_UI_TEST_MAIN(TranscriptTest)
#include "transcript_test.moc"
