#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QListView>
#include <QPointer>
#include <QString>

class QLabel;
class QMenu;
class QTimer;

namespace quellor::ui {

class RoundedButton;
class TranscriptDelegate;
class TranscriptModel;
struct TranscriptRowData;

// One row of the transcript: a speaker's turn or a centred notice.
struct TranscriptRow {
    enum class Kind { Turn, Notice };
    Kind kind = Kind::Turn;
    std::optional<std::int64_t> message_id;  // stored messages only: they get the hover toolbar
    QString role;  // "user", or anything else for a character ("assistant" when empty)
    QString speaker;
    QString text;
    QString portrait_path;  // empty: initials
    QString initials;
    QString figures;  // a quiet line under a finished reply; empty: none
};

// The chat transcript: a list of painted turns and notices, so that long conversations open,
// re-render and stream without building widgets per row. Text in a turn can be selected with
// the mouse and copied; stored messages offer retry, edit and delete through a hover toolbar
// and a context menu. By keyboard the transcript has a current message, ringed while focused:
// Up/Down/Home/End move it, Enter, the Menu key and Shift+F10 open its menu, Ctrl+C copies it.
// UI thread only.
class TranscriptView : public QListView {
    Q_OBJECT

  public:
    explicit TranscriptView(QWidget* parent = nullptr);
    ~TranscriptView() override;

    // Hides the hover toolbar, removes every row and forgets the streaming turn.
    void _clear_chat_transcript();
    // Appends a notice with its white space collapsed; false (nothing added) when blank.
    bool _insert_chat_notice(const QString& text);
    // Appends a turn; with `streaming` it becomes the turn that receives fragments. Meant for
    // single rows: a whole history goes through set_rows.
    void _insert_conversation_turn(const TranscriptRow& turn, bool streaming);
    // Replaces every row (a whole re-render; notices are rows too). Only the rows in view are
    // laid out at once, and rows unchanged since the last render keep their measurements, so
    // re-rendering after each reply stays cheap however long the conversation is.
    void set_rows(std::vector<TranscriptRow> rows, bool scroll_to_end);
    // Keeps the first `keep` rows as they are and replaces everything after them with `rows`
    // (with `last_streams`, the last of them becomes the streaming turn). The cost follows the
    // rows replaced, not the rows kept: a finished reply or an edit near the end of a long
    // conversation lays out only its own rows. Keeping none is set_rows.
    void replace_rows_from(int keep, std::vector<TranscriptRow> rows, bool scroll_to_end,
                           bool last_streams = false);
    // Appends a fragment to the streaming turn; nothing without one. Only that row is laid out
    // again.
    void append_streaming_text(const QString& fragment);
    bool has_streaming_turn() const;
    QString streaming_text() const;
    // The rows as shown (a streaming turn holds the text received so far).
    int row_count() const;
    const TranscriptRow* row_at(int row) const;

    // Measurements from the current width (900 when it cannot be read).
    int _chat_turn_row_width() const;
    int _chat_turn_wraplength() const;
    int _chat_notice_wraplength() const;
    // Rows follow the width on their own; kept for callers that resize the view themselves.
    void _sync_chat_turn_row_widths();

    void scroll_to_message(std::int64_t id);

    // Rows far from view are measured in the background, a few milliseconds per turn of the UI
    // loop; until then the list places them at an estimated height.
    bool rows_pending_measure() const;
    // Measures every row now (tests, and callers that need exact positions at once).
    void finish_measuring();

    // The selected part of a message's text; empty without a selection.
    QString selected_text() const;
    // Selects characters [start, end) of a row's text (keyboard and tests); clamps to the text.
    void select_text(int row, int start, int end);
    void clear_text_selection();
    // Copies the selection, or the current row's whole text when nothing is selected.
    void copy_selection_to_clipboard() const;

    // Hover toolbar. Showing rebuilds it for `row` at the pointer height `pointer_y` (in the
    // view's coordinates); rows without a message id get none.
    void _show_message_actions(int pointer_y, int row);
    void _hide_message_actions();
    void _schedule_message_actions_hide(int delay_ms = 170);
    void _cancel_message_actions_hide();
    void _show_message_action_tooltip(QWidget* button, const QString& text);
    void _hide_message_action_tooltip();
    QWidget* _chat_hover_toolbar() const;
    QLabel* _chat_hover_tooltip() const;
    std::optional<std::int64_t> message_actions_id() const;
    // The pending hide: whether one is scheduled, its delay, and running it now as if its time
    // had come (tests use this instead of waiting).
    bool message_actions_hide_pending() const;
    int message_actions_hide_delay() const;
    void run_pending_message_actions_hide();

    // Where a row's parts are drawn, in viewport coordinates (empty when not laid out).
    QRect bubble_rect(int row) const;
    QRect text_rect(int row) const;
    QRect portrait_rect(int row) const;
    // The character position in a row's text under a viewport point (clamped to the text).
    int text_position_at(int row, QPoint viewport_pos) const;

    // The context menu for a row (what a right-click shows); the caller owns it.
    QMenu* build_message_menu(int row);
    // Opens that menu for the current message at its bubble (the keyboard's right-click); with no
    // current message, the last one in view becomes current first.
    void open_current_message_menu();
    // The current message's row, or -1.
    int current_row() const;
    // Whether the current message shows its focus ring: the transcript has the focus and was
    // last used by keyboard.
    bool focus_ring_visible() const;

  Q_SIGNALS:
    void retry_requested(qint64 id);
    void edit_requested(qint64 id);
    void delete_requested(qint64 id);

  protected:
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void updateGeometries() override;

  private:
    friend class TranscriptDelegate;
    enum class Part { None, Row, Bubble, Name, Text, Portrait };
    Part part_at(int row, QPoint viewport_pos) const;
    void hover_moved(QPoint viewport_pos);
    void hover_left();
    void run_action(int which, std::int64_t id);
    bool at_bottom() const;
    int measured_width() const;
    int row_under(QPoint viewport_pos) const;
    QRect row_rect(int row) const;
    void append_row(const TranscriptRow& row, int wrap);
    // Rows ready for the model: texts normalised, wrap lengths from the current width.
    std::vector<TranscriptRowData> entries_for(std::vector<TranscriptRow> rows) const;
    // Exact heights for the rows seen first (from the end or the start), and the rest measured
    // in the background.
    void measure_in_view_first(bool from_end);
    void request_relayout();
    void relayout_now();
    void relayout_keeping_anchor();
    void measure_step();
    // The lowest row wholly in view (or the one at the bottom edge when none is whole); -1
    // without rows.
    int last_visible_row() const;
    bool row_in_view(int row) const;
    // The row showing a stored message, or -1.
    int row_of_message(std::int64_t id) const;
    // Makes a row current without scrolling.
    void set_current_quietly(int row);
    // After rows are replaced, the message that was current stays current while focused.
    struct CurrentMark {
        int row = -1;
        std::optional<std::int64_t> id;
    };
    CurrentMark current_mark() const;
    void restore_current(const CurrentMark& mark);
    void popup_message_menu(int row, QPoint global, bool by_keyboard);

    TranscriptModel* model_;
    TranscriptDelegate* delegate_;
    QPointer<QWidget> toolbar_;
    QPointer<QLabel> tooltip_;
    QTimer* hide_timer_;
    QTimer* measure_timer_;
    int measure_cursor_ = -1;  // the next row the background measuring looks at, going up
    bool relayout_pending_ = false;
    std::optional<std::int64_t> toolbar_id_;
    int hover_row_ = -1;
    Part hover_part_ = Part::None;
    int streaming_row_ = -1;
    bool follow_pending_ = false;
    // Text selection: one row at a time; anchor and cursor are character offsets.
    int sel_row_ = -1;
    int sel_anchor_ = 0;
    int sel_cursor_ = 0;
    bool selecting_ = false;
    bool mouse_used_ = false;  // the last use was the mouse: no focus ring
};

}  // namespace quellor::ui
