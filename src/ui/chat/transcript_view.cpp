/*
 * Shows a chat as a scrolling list in which the model caches each row's measured height and this
 * view decides when the list may take those heights over. Rows enter one at a time or in batches
 * with a wrap length taken from the current width. Those not measured on entry are measured in
 * short timer slices, and the resulting relayout holds the reader's place or follows the end. Row
 * indices kept for streaming, selection, hover and measuring must be reset or clamped whenever
 * rows are removed. Pointer and keyboard events turn positions into a row and a part of it, and
 * from there drive selection, the current message, the menu and the hover toolbar, which ask for
 * actions by message id.
 */
#include "ui/chat/transcript_view.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_delegate.h"
#include "ui/chat/transcript_model.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

// Width assumed while the widget has no real one. It gives a turn wrap of floor(0.62 * 900) = 558
// and a row width of 900 - 64 = 836.
constexpr int kUnreadableWidth = 900;
// Pixels scrolled per mouse move while a selection is dragged past the top or bottom edge. No
// timer drives it, so scrolling pauses while the pointer rests.
constexpr int kDragScrollStep = 20;
// Rows kept laid out beyond the visible ones before older layouts are dropped.
constexpr int kLayoutsKept = 160;
// Rows on each side of the visible ones that keep their layout once dropping starts, so short
// scrolls back do not lay text out again.
constexpr int kLayoutsMargin = 20;

// The value is passed as a plain int to run_action, which maps it to a signal.
enum Action { Retry = 0, Edit = 1, Delete = 2 };

// One table feeds both the hover toolbar and the message menu. The strings are UTF-8 and are
// converted where they are used.
struct ActionSpec {
    // Decides the signal, and whether the entry is left out for rows that are not the assistant's.
    Action action;
    const char* symbol;
    // Tooltip and accessible name of the toolbar button, and also the label of the menu entry.
    const char* tip;
    // Object name given to the button and to the menu action alike.
    const char* name;
};

// The order here is the order on screen, in the toolbar and in the menu.
constexpr ActionSpec kActions[] = {
    {Retry, "\u21bb", "Re-try response", "message_action_retry"},
    {Edit, "\u270e", "Edit message", "message_action_edit"},
    {Delete, "\u232b", "Delete from here", "message_action_delete"},
};

// Line breaks of any platform become "\n", the only break the rows know.
QString normalized_text(const QString& text) {
    QString out = text;
    // The pair has to go first: replacing a lone "\r" before it would turn "a\r\nb" into "a\n\nb",
    // an extra empty paragraph.
    out.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    out.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return out;
}

// Rows that arrive without a role are stored as "assistant", so they count here too.
bool is_assistant(const TranscriptRow& row) {
    return row.role == QLatin1String("assistant");
}

}  // namespace

TranscriptView::TranscriptView(QWidget* parent)
    : QListView(parent),
      model_(new TranscriptModel(this)),
      delegate_(new TranscriptDelegate(model_, this)),
      hide_timer_(new QTimer(this)),
      measure_timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("chat_transcript"));
    setAccessibleName(QStringLiteral("Conversation"));
    setModel(model_);
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Scroll bar values must be pixels: the anchor arithmetic, the tolerance in at_bottom and the
    // drag scrolling all calculate with them.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Each row has its own height, so the list may not take one row's size for all of them.
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // The viewport starts 14 pixels right of and 12 pixels below the view's own corner, so
    // positions in it must be converted before they are used for children of the view, such as the
    // toolbar.
    setViewportMargins(14, 12, 14, 12);
    verticalScrollBar()->setSingleStep(24);
    set_background(this, color("bg"));
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Base, color("bg"));
    palette.setColor(QPalette::Text, color("text"));
    viewport()->setPalette(palette);
    viewport()->setAutoFillBackground(true);
    hide_timer_->setSingleShot(true);
    // A short delay gives the pointer time to travel from the message onto the toolbar, where
    // entering cancels the hiding.
    hide_timer_->setInterval(170);
    connect(hide_timer_, &QTimer::timeout, this, [this] { _hide_message_actions(); });
    measure_timer_->setSingleShot(true);
    // With no delay the next slice runs as soon as the event loop is free, so input and painting
    // get their turn between slices.
    measure_timer_->setInterval(0);
    connect(measure_timer_, &QTimer::timeout, this, [this] { measure_step(); });
    connect(model_, &TranscriptModel::heights_pending, this, [this] { request_relayout(); });
    // Scrolling moves other messages under a resting pointer: the toolbar follows them.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (viewport()->underMouse()) {
            hover_moved(viewport()->mapFromGlobal(QCursor::pos()));
        }
    });
}

TranscriptView::~TranscriptView() = default;

// --- rows -------------------------------------------------------------------------------

void TranscriptView::_clear_chat_transcript() {
    // Everything that refers to a row is dropped before the model is emptied, so no index outlives
    // the row it names.
    _hide_message_actions();
    clear_text_selection();
    streaming_row_ = -1;
    hover_row_ = -1;
    hover_part_ = Part::None;
    // -1 means that no row is waiting to be measured.
    measure_cursor_ = -1;
    measure_timer_->stop();
    model_->clear();
}

void TranscriptView::append_row(const TranscriptRow& row, int wrap) {
    // Asked before the row is added, because the longer content would make a reader at the end
    // look scrolled up. An empty chat counts as being at the end.
    const bool follow = model_->size() == 0 || at_bottom();
    TranscriptRowData entry;
    entry.row = row;
    entry.wrap = wrap;
    model_->append(std::move(entry));
    model_->measure_row(model_->size() - 1);
    if (follow) {
        // The scroll bar's range grows only with the coming layout, so moving it now would stop at
        // the old end. updateGeometries does the move once the range is known.
        follow_pending_ = true;
        scheduleDelayedItemsLayout();
    }
}

bool TranscriptView::_insert_chat_notice(const QString& text) {
    // Runs of whitespace, line breaks included, become one space: " a\n b " is stored as "a b".
    // Text with nothing else in it adds no row.
    const QString collapsed = text.simplified();
    if (collapsed.isEmpty()) {
        return false;
    }
    TranscriptRow row;
    row.kind = TranscriptRow::Kind::Notice;
    row.text = collapsed;
    // streaming_row_ stays as it is, so a notice arriving in the middle of a reply does not stop
    // later fragments from reaching that reply.
    append_row(row, _chat_notice_wraplength());
    return true;
}

void TranscriptView::_insert_conversation_turn(const TranscriptRow& turn, bool streaming) {
    TranscriptRow row = turn;
    row.kind = TranscriptRow::Kind::Turn;
    if (row.role.isEmpty()) {
        row.role = QStringLiteral("assistant");
    }
    row.text = normalized_text(row.text);
    append_row(row, _chat_turn_wraplength());
    if (streaming) {
        // Taken after the append, when the new turn is the last row. A turn added without
        // streaming leaves an earlier streaming row in force.
        streaming_row_ = model_->size() - 1;
    }
}

// Gives back exactly one entry per row, including notices with empty text, because
// replace_rows_from finds the streaming row from the number of rows passed in.
std::vector<TranscriptRowData> TranscriptView::entries_for(std::vector<TranscriptRow> rows) const {
    // Read once for the whole batch, so its turns share one wrap length and its notices another.
    const int turn_wrap = _chat_turn_wraplength();
    const int notice_wrap = _chat_notice_wraplength();
    std::vector<TranscriptRowData> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TranscriptRow& row = rows[i];
        if (row.kind == TranscriptRow::Kind::Notice) {
            row.text = row.text.simplified();
            entries[i].wrap = notice_wrap;
        } else {
            if (row.role.isEmpty()) {
                row.role = QStringLiteral("assistant");
            }
            row.text = normalized_text(row.text);
            entries[i].wrap = turn_wrap;
        }
        // Moved last, since both branches above still write to the row through this reference.
        entries[i].row = std::move(row);
    }
    return entries;
}

void TranscriptView::measure_in_view_first(bool from_end) {
    // Two screens' worth: with a viewport of 600 pixels, rows are measured until they add up to
    // 1200. The minimum of 1 makes a view without height still measure one row.
    const int wanted = 2 * std::max(1, viewport()->height());
    const int count = model_->size();
    int covered = 0;
    for (int i = 0; i < count && covered < wanted; ++i) {
        // From the end of 10 rows this visits 9, 8, 7 and so on; from the start 0, 1, 2.
        covered += model_->exact_height(from_end ? count - 1 - i : i);
    }
    // The timer slices then work from the last row down to row 0. An empty model gives -1, which
    // already means done.
    measure_cursor_ = count - 1;
    measure_timer_->start();
}

void TranscriptView::set_rows(std::vector<TranscriptRow> rows, bool scroll_to_end) {
    _hide_message_actions();
    clear_text_selection();
    streaming_row_ = -1;
    hover_row_ = -1;
    hover_part_ = Part::None;
    // Taken before the reset, while the current index still refers to the old rows.
    const CurrentMark mark = current_mark();
    model_->reset(entries_for(std::move(rows)));
    // The rows about to be shown are measured before the scroll below asks where they lie.
    measure_in_view_first(scroll_to_end);
    if (scroll_to_end) {
        scrollToBottom();
    } else {
        scrollToTop();
    }
    // Comes after scrolling because, when the marked message is gone, the row chosen instead
    // depends on what is in view.
    restore_current(mark);
}

void TranscriptView::replace_rows_from(int keep, std::vector<TranscriptRow> rows,
                                       bool scroll_to_end, bool last_streams) {
    // A negative value becomes 0 and so replaces the whole chat; one beyond the end keeps every
    // row and just appends.
    keep = std::clamp(keep, 0, model_->size());
    if (keep == 0) {
        // Counted before the rows are moved away.
        const int count = static_cast<int>(rows.size());
        set_rows(std::move(rows), scroll_to_end);
        // Set after set_rows, which resets it to -1.
        streaming_row_ = last_streams && count > 0 ? count - 1 : -1;
        return;
    }
    _hide_message_actions();
    // A selection in a kept row survives, since rows before `keep` retain their index and text.
    if (sel_row_ >= keep) {
        clear_text_selection();
    }
    if (streaming_row_ >= keep) {
        streaming_row_ = -1;
    }
    hover_row_ = -1;
    hover_part_ = Part::None;
    // Read before truncating, which shortens the content and could make any position look like the
    // end.
    const bool follow = scroll_to_end || at_bottom();
    const int added = static_cast<int>(rows.size());
    const CurrentMark mark = current_mark();
    model_->truncate(keep);
    model_->append_rows(entries_for(std::move(rows)));
    // A few new rows are measured now; many (a long history after an early edit) like set_rows.
    constexpr int kMeasuredAtOnce = 64;
    if (added <= kMeasuredAtOnce) {
        for (int row = keep; row < model_->size(); ++row) {
            model_->measure_quietly(row);
        }
        // The cursor may point past the new end: at 90, with 40 rows kept and 3 added, it drops to
        // 42. Kept rows still waiting stay queued, and a finished cursor of -1 stays -1.
        measure_cursor_ = std::min(measure_cursor_, model_->size() - 1);
    } else {
        measure_in_view_first(true);
    }
    if (last_streams && added > 0) {
        streaming_row_ = model_->size() - 1;
    }
    if (follow) {
        follow_pending_ = true;
        scheduleDelayedItemsLayout();
    }
    restore_current(mark);
}

bool TranscriptView::rows_pending_measure() const {
    return measure_cursor_ >= 0;
}

void TranscriptView::finish_measuring() {
    // Does in one go what the timer slices would have done, leaving the cursor at -1.
    for (; measure_cursor_ >= 0; --measure_cursor_) {
        if (measure_cursor_ < model_->size()) {
            model_->measure_quietly(measure_cursor_);
        }
    }
    // Stopped because no row is left for a slice to measure.
    measure_timer_->stop();
    if (model_->commit_all_heights()) {
        relayout_keeping_anchor();
    }
}

void TranscriptView::measure_step() {
    // 8 milliseconds, about half a frame at 60 Hz. The clock is checked before each row, so a
    // single long row can run over.
    constexpr qint64 kBudgetNs = 8'000'000;
    QElapsedTimer clock;
    clock.start();
    while (measure_cursor_ >= 0 && clock.nsecsElapsed() < kBudgetNs) {
        if (measure_cursor_ < model_->size()) {
            model_->measure_quietly(measure_cursor_);
        }
        --measure_cursor_;
    }
    if (measure_cursor_ >= 0) {
        // The timer is single-shot, so each slice has to start the next one.
        measure_timer_->start();
    } else if (model_->commit_all_heights()) {
        // One relayout at the end: until then the list keeps the heights it was given, so
        // nothing moves under the reader.
        relayout_keeping_anchor();
    }
}

void TranscriptView::request_relayout() {
    // Several requests within one pass of the event loop share one relayout.
    if (relayout_pending_) {
        return;
    }
    relayout_pending_ = true;
    // Queued, so the caller finishes its work on the model first. With the view as context, the
    // call is dropped if the view is destroyed before it runs.
    QMetaObject::invokeMethod(
        this, [this] { relayout_now(); }, Qt::QueuedConnection);
}

void TranscriptView::relayout_now() {
    // Cleared before the work, so a request made during the relayout queues a new one instead of
    // being swallowed.
    relayout_pending_ = false;
    if (model_->commit_heights()) {
        relayout_keeping_anchor();
    }
}

void TranscriptView::relayout_keeping_anchor() {
    QScrollBar* bar = verticalScrollBar();
    // Position and anchor are read before the layout runs, because they describe what the reader
    // sees now.
    const bool bottom = at_bottom();
    // The topmost visible row serves as anchor. At the end none is needed, as the view follows the
    // end instead.
    const int anchor = bottom ? -1 : row_under(QPoint(0, 0));
    const int offset = anchor >= 0 ? visualRect(model_->index(anchor)).top() : 0;
    // Combined with the old value so that a follow already requested is not lost.
    follow_pending_ = follow_pending_ || bottom;
    scheduleDelayedItemsLayout();
    // Runs at once, because the new position of the anchor is read right below.
    executeDelayedItemsLayout();
    if (anchor >= 0) {
        // Scrolls by as much as the anchor moved: if its top went from -30 to 50, the bar advances
        // by 80 and the row is back at -30.
        bar->setValue(bar->value() + visualRect(model_->index(anchor)).top() - offset);
    }
}

void TranscriptView::append_streaming_text(const QString& fragment) {
    // Fragments that arrive when no turn is streaming are ignored.
    if (streaming_row_ < 0 || streaming_row_ >= model_->size() || fragment.isEmpty()) {
        return;
    }
    // Read before the text grows, for the same reason as in append_row.
    const bool follow = at_bottom();
    // A fragment that fits on the existing lines leaves the height alone, and then no layout is
    // scheduled.
    if (model_->append_text(streaming_row_, normalized_text(fragment))) {
        // Heights are cached, so laying the rows out again only re-measures this one; it runs
        // once per turn of the UI loop however many fragments arrive meanwhile.
        follow_pending_ = follow_pending_ || follow;
        scheduleDelayedItemsLayout();
    }
}

bool TranscriptView::has_streaming_turn() const {
    return streaming_row_ >= 0 && streaming_row_ < model_->size();
}

QString TranscriptView::streaming_text() const {
    return has_streaming_turn() ? model_->at(streaming_row_).row.text : QString();
}

int TranscriptView::row_count() const {
    return model_->size();
}

const TranscriptRow* TranscriptView::row_at(int row) const {
    // The pointer leads into the model's own storage, so use it before rows are added or removed
    // and do not keep it. An index out of range gives null.
    return row >= 0 && row < model_->size() ? &model_->at(row).row : nullptr;
}

int TranscriptView::row_of_message(std::int64_t id) const {
    // Most look-ups follow a re-render, which changes the end of the chat: search from there.
    for (int row = model_->size() - 1; row >= 0; --row) {
        // A row without an id matches no number. If an id occurred twice, the later row would be
        // found.
        if (model_->at(row).row.message_id == id) {
            return row;
        }
    }
    return -1;
}

void TranscriptView::scroll_to_message(std::int64_t id) {
    const int row = row_of_message(id);
    if (row < 0) {
        return;
    }
    // Its exact height first, so the estimate of unmeasured rows cannot push it away; the view
    // stays there instead of following the end.
    model_->exact_height(row);
    follow_pending_ = false;
    // Layouts still waiting are carried out now, so the scroll below works with final positions.
    executeDelayedItemsLayout();
    // Becoming current can itself relayout and scroll, so the row is placed at the top after this
    // step.
    setCurrentIndex(model_->index(row));
    scrollTo(model_->index(row), QAbstractItemView::PositionAtTop);
}

// --- measurements -----------------------------------------------------------------------

int TranscriptView::measured_width() const {
    // Until it is shown or given a size, a Qt widget reports a default width that says nothing
    // about the final one.
    if (!isVisible() && !testAttribute(Qt::WA_Resized)) {
        return kUnreadableWidth;
    }
    const int w = width();
    return w > 1 ? w : kUnreadableWidth;
}

int TranscriptView::_chat_turn_row_width() const {
    // A view 1000 pixels wide gives 936. Below 520 the result stays at 456.
    return std::max(520, measured_width()) - 64;
}

int TranscriptView::_chat_turn_wraplength() const {
    // 62% of the width within limits: 1000 gives 620, anything up to 520 gives 322, and from 1226
    // on the cap of 760 holds.
    return std::min(static_cast<int>(std::floor(0.62 * std::max(520, measured_width()))), 760);
}

int TranscriptView::_chat_notice_wraplength() const {
    // Follows the turns until its own lower cap: at a width of 1300 turns wrap at 760 and notices
    // at 680.
    return std::min(_chat_turn_wraplength(), 680);
}

void TranscriptView::_sync_chat_turn_row_widths() {
    // A repaint is enough: the parts of a row are placed from the current width whenever they are
    // asked for, and heights do not depend on it.
    viewport()->update();
}

bool TranscriptView::at_bottom() const {
    const QScrollBar* bar = verticalScrollBar();
    // Within 2 pixels still counts as the end. Content shorter than the view has a range of 0 and
    // so counts as well.
    return bar->value() >= bar->maximum() - 2;
}

// Qt calls this when the scroll range has to be brought up to date. The base class goes first, so
// that maximum() already covers the new rows.
void TranscriptView::updateGeometries() {
    QListView::updateGeometries();
    if (follow_pending_) {
        // Cleared before moving, so that one request moves the view once and a later scroll up is
        // left alone.
        follow_pending_ = false;
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

void TranscriptView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Row parts are positioned from the view's width, so the whole viewport is out of date and not
    // just the strip that was uncovered.
    viewport()->update();
}

void TranscriptView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (model_->text_layouts_alive() <= kLayoutsKept) {
        return;
    }
    // Only rows near the visible ones keep their laid-out text.
    const int first = std::max(0, row_under(QPoint(0, 0)));
    int last = row_under(QPoint(0, viewport()->height() - 1));
    // No row lies at the bottom edge when the chat ends above it.
    if (last < 0) {
        last = model_->size() - 1;
    }
    // With rows 40 to 52 in view, 20 to 72 keep their layout. The streaming row is kept wherever
    // it is, ready for the next fragment.
    model_->release_text_layouts(first - kLayoutsMargin, last + kLayoutsMargin, streaming_row_);
}

int TranscriptView::row_under(QPoint viewport_pos) const {
    // Just the height counts; x is fixed at 0, so a point beside a bubble still finds its row.
    const QModelIndex index = indexAt(QPoint(0, viewport_pos.y()));
    return index.isValid() ? index.row() : -1;
}

QRect TranscriptView::row_rect(int row) const {
    const QRect visual = visualRect(model_->index(row));
    if (!visual.isValid()) {
        return {};
    }
    // Spans the full viewport width, whatever width the list gave the item, because the geometry
    // is calculated against that.
    return QRect(0, visual.top(), viewport()->width(), visual.height());
}

QRect TranscriptView::bubble_rect(int row) const {
    if (row < 0 || row >= model_->size()) {
        return {};
    }
    return model_->geometry(row, row_rect(row), _chat_turn_row_width()).bubble;
}

QRect TranscriptView::text_rect(int row) const {
    if (row < 0 || row >= model_->size()) {
        return {};
    }
    return model_->geometry(row, row_rect(row), _chat_turn_row_width()).text;
}

QRect TranscriptView::portrait_rect(int row) const {
    if (row < 0 || row >= model_->size()) {
        return {};
    }
    return model_->geometry(row, row_rect(row), _chat_turn_row_width()).portrait;
}

TranscriptView::Part TranscriptView::part_at(int row, QPoint pos) const {
    if (row < 0 || row >= model_->size()) {
        return Part::None;
    }
    const RowGeometry g = model_->geometry(row, row_rect(row), _chat_turn_row_width());
    // Smaller parts are tested before those around them: text and name lie inside the bubble and
    // would otherwise be reported as Bubble.
    if (g.portrait.contains(pos)) {
        return Part::Portrait;
    }
    if (g.text.contains(pos)) {
        return Part::Text;
    }
    if (g.name.contains(pos)) {
        return Part::Name;
    }
    if (g.bubble.contains(pos)) {
        return Part::Bubble;
    }
    // What remains is the row's free space, its gaps and the figures line.
    return Part::Row;
}

int TranscriptView::text_position_at(int row, QPoint viewport_pos) const {
    if (row < 0 || row >= model_->size()) {
        return 0;
    }
    const QRect text = text_rect(row);
    // Made relative to the text's corner. A point outside the text gives the nearest character,
    // which lets a drag leave the bubble.
    return model_->text_of(row).position_at(QPointF(viewport_pos - text.topLeft()));
}

// --- selection --------------------------------------------------------------------------

QString TranscriptView::selected_text() const {
    if (sel_row_ < 0 || sel_row_ >= model_->size()) {
        return {};
    }
    // Dragging backwards puts the cursor before the anchor: anchor 9 and cursor 4 give the 5
    // characters from 4 on.
    const int start = std::min(sel_anchor_, sel_cursor_);
    const int end = std::max(sel_anchor_, sel_cursor_);
    return model_->at(sel_row_).row.text.mid(start, end - start);
}

void TranscriptView::select_text(int row, int start, int end) {
    if (row < 0 || row >= model_->size()) {
        clear_text_selection();
        return;
    }
    const int length = static_cast<int>(model_->at(row).row.text.size());
    sel_row_ = row;
    // Offsets beyond the text are pulled to its ends. The two may come in either order, as
    // selected_text sorts them.
    sel_anchor_ = std::clamp(start, 0, length);
    sel_cursor_ = std::clamp(end, 0, length);
    viewport()->update();
}

void TranscriptView::clear_text_selection() {
    if (sel_row_ >= 0) {
        viewport()->update();
    }
    sel_row_ = -1;
    sel_anchor_ = sel_cursor_ = 0;
    selecting_ = false;
}

void TranscriptView::copy_selection_to_clipboard() const {
    QString text = selected_text();
    // With nothing selected, the whole current message is copied.
    if (const int row = current_row(); text.isEmpty() && row >= 0) {
        text = model_->at(row).row.text;
    }
    if (!text.isEmpty()) {
        QApplication::clipboard()->setText(text);
    }
}

// --- pointer and keyboard ---------------------------------------------------------------

bool TranscriptView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        hover_left();
    }
    return QListView::viewportEvent(event);
}

void TranscriptView::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int row = row_under(pos);
    if (!mouse_used_) {
        mouse_used_ = true;
        // The first press after keyboard use hides the focus ring, which needs a repaint.
        viewport()->update();
    }
    if (focusPolicy() != Qt::NoFocus) {
        setFocus(Qt::MouseFocusReason);
    }
    if (row >= 0) {
        // A click never scrolls: the text under the pointer stays put for selecting.
        set_current_quietly(row);
    }
    // Other buttons leave a selection in this row alone, so the context menu can still copy it.
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    const Part part = part_at(row, pos);
    if (part == Part::Text) {
        const int at = text_position_at(row, pos);
        sel_row_ = row;
        // Anchor and cursor start equal, which is an empty selection: a plain click copies
        // nothing.
        sel_anchor_ = sel_cursor_ = at;
        selecting_ = true;
        viewport()->update();
    } else {
        // Also reached for a press below the last row, where part_at reports None.
        clear_text_selection();
    }
    event->accept();
}

void TranscriptView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // The button state is checked too, so that moves without the button held do not extend the
    // selection.
    if (selecting_ && (event->buttons() & Qt::LeftButton) && sel_row_ >= 0) {
        if (pos.y() < 0) {
            verticalScrollBar()->setValue(verticalScrollBar()->value() - kDragScrollStep);
        } else if (pos.y() >= viewport()->height()) {
            verticalScrollBar()->setValue(verticalScrollBar()->value() + kDragScrollStep);
        }
        // Calculated after scrolling, from where the row is now. The selection stays within the
        // row it began in, even with the pointer over another one.
        sel_cursor_ = text_position_at(sel_row_, pos);
        viewport()->update();
    }
    const int row = row_under(pos);
    viewport()->setCursor(part_at(row, pos) == Part::Text ? Qt::IBeamCursor : Qt::ArrowCursor);
    hover_moved(pos);
    event->accept();
}

void TranscriptView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        const QString text = selected_text();
        QClipboard* clipboard = QApplication::clipboard();
        // Platforms with a separate selection clipboard, such as X11, get the text for
        // middle-click pasting. The ordinary clipboard is not touched.
        if (!text.isEmpty() && clipboard->supportsSelection()) {
            clipboard->setText(text, QClipboard::Selection);
        }
    }
    event->accept();
}

void TranscriptView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int row = row_under(pos);
    if (event->button() == Qt::LeftButton && part_at(row, pos) == Part::Text) {
        const auto [start, end] = model_->text_of(row).word_at(text_position_at(row, pos));
        select_text(row, start, end);
        // The button is still down after a double click; without this a small movement would
        // replace the selected word.
        selecting_ = false;
    }
    event->accept();
}

void TranscriptView::keyPressEvent(QKeyEvent* event) {
    if (mouse_used_) {
        // Using the keyboard brings the focus ring back.
        mouse_used_ = false;
        viewport()->update();
    }
    const int key = event->key();
    // Keys on the number pad carry an extra modifier, which would keep its Enter from counting as
    // unmodified.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (key == Qt::Key_Menu || (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier) ||
        ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier)) {
        open_current_message_menu();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy_selection_to_clipboard();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        // Selects within the current message, as a selection cannot span rows.
        if (const int row = current_row(); row >= 0) {
            select_text(row, 0, static_cast<int>(model_->at(row).row.text.size()));
        }
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// Returns null for a row out of range. The menu belongs to the view until the caller has it
// deleted.
QMenu* TranscriptView::build_message_menu(int row) {
    if (row < 0 || row >= model_->size()) {
        return nullptr;
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("transcript_message_menu"));
    const TranscriptRow& entry = model_->at(row).row;
    QAction* copy = menu->addAction(QStringLiteral("Copy"));
    copy->setObjectName(QStringLiteral("message_menu_copy"));
    copy->setEnabled(!entry.text.isEmpty());
    // Selection and text are copied now, so the entry copies what was there when the menu opened
    // even if the rows change meanwhile.
    const QString selection = sel_row_ == row ? selected_text() : QString();
    const QString whole = entry.text;
    connect(copy, &QAction::triggered, this, [selection, whole] {
        QApplication::clipboard()->setText(selection.isEmpty() ? whole : selection);
    });
    // Rows without an id, such as notices, get just the copy entry.
    if (entry.message_id) {
        // The action carries the id and not the row number, which may name another message by the
        // time it is triggered.
        const std::int64_t id = *entry.message_id;
        menu->addSeparator();
        for (const ActionSpec& spec : kActions) {
            if (spec.action == Retry && !is_assistant(entry)) {
                continue;
            }
            QAction* action = menu->addAction(QString::fromUtf8(spec.tip));
            action->setObjectName(QString::fromUtf8(spec.name));
            const int which = spec.action;
            connect(action, &QAction::triggered, this,
                    [this, which, id] { run_action(which, id); });
        }
    }
    return menu;
}

void TranscriptView::popup_message_menu(int row, QPoint global, bool by_keyboard) {
    // The Menu key may come both as a key and as the platform's context menu event.
    if (QWidget* popup = QApplication::activePopupWidget();
        popup != nullptr && popup->parent() == this &&
        popup->objectName() == QLatin1String("transcript_message_menu")) {
        return;
    }
    QMenu* menu = build_message_menu(row);
    if (menu == nullptr) {
        return;
    }
    // Each opening builds a new menu, so a closed one has to delete itself.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
    if (by_keyboard) {
        // Opened from the keyboard, the first action is ready for Enter and read out at once.
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator() && action->isEnabled()) {
                menu->setActiveAction(action);
                break;
            }
        }
    }
}

void TranscriptView::open_current_message_menu() {
    if (current_row() < 0) {
        // On an empty chat this passes -1 and changes nothing, which is why the row is read again
        // and checked below.
        set_current_quietly(last_visible_row());
    }
    const int row = current_row();
    if (row < 0) {
        return;
    }
    // Scrolled first, because the menu's position is taken from where the bubble ends up.
    scrollTo(model_->index(row));
    // For a bubble taller than the view, the centre of its visible part is used; the centre of the
    // whole could lie off screen.
    const QRect bubble = bubble_rect(row).intersected(viewport()->rect());
    const QPoint at = bubble.isEmpty() ? viewport()->rect().center() : bubble.center();
    popup_message_menu(row, viewport()->mapToGlobal(at), true);
}

void TranscriptView::contextMenuEvent(QContextMenuEvent* event) {
    // Keyboard requests open the menu at the current message and ignore the pointer.
    if (event->reason() != QContextMenuEvent::Mouse) {
        open_current_message_menu();
        event->accept();
        return;
    }
    const int row = row_under(event->pos());
    if (row < 0) {
        return;
    }
    popup_message_menu(row, event->globalPos(), false);
    event->accept();
}

// --- current message --------------------------------------------------------------------

int TranscriptView::current_row() const {
    const QModelIndex current = currentIndex();
    return current.isValid() && current.row() < model_->size() ? current.row() : -1;
}

bool TranscriptView::focus_ring_visible() const {
    // The ring shows once the keyboard was used last, and goes away with a mouse press.
    return hasFocus() && !mouse_used_ && current_row() >= 0;
}

bool TranscriptView::row_in_view(int row) const {
    return row >= 0 && row < model_->size() &&
           visualRect(model_->index(row)).intersects(viewport()->rect());
}

int TranscriptView::last_visible_row() const {
    const int count = model_->size();
    if (count == 0) {
        return -1;
    }
    const int bottom = viewport()->height() - 1;
    const int row = row_under(QPoint(0, bottom));
    if (row < 0) {
        return count - 1;  // the rows end above the bottom edge
    }
    // Prefers a row not cut off below: in a view 600 high, with row 8 from 550 to 700 and row 7
    // starting at 450, the answer is 7. If row 7 started above the top edge, it would stay 8.
    if (row > 0 && visualRect(model_->index(row)).bottom() > bottom &&
        visualRect(model_->index(row - 1)).top() >= 0) {
        return row - 1;
    }
    return row;
}

void TranscriptView::set_current_quietly(int row) {
    if (row < 0 || row >= model_->size()) {
        return;
    }
    const bool scroll = hasAutoScroll();
    // The base class scrolls to a new current item when this is on. The earlier setting is put
    // back afterwards.
    setAutoScroll(false);
    setCurrentIndex(model_->index(row));
    setAutoScroll(scroll);
}

TranscriptView::CurrentMark TranscriptView::current_mark() const {
    CurrentMark mark;
    // Without focus there is no reading position to keep, and restore_current does nothing either.
    if (!hasFocus()) {
        return mark;
    }
    mark.row = current_row();
    if (mark.row >= 0) {
        mark.id = model_->at(mark.row).row.message_id;
    }
    return mark;
}

void TranscriptView::restore_current(const CurrentMark& mark) {
    if (!hasFocus()) {
        return;
    }
    int row = -1;
    // The id comes first, since the message may have moved to another row. A row number is trusted
    // just for rows without an id, and only if the row now there has none.
    if (mark.id) {
        row = row_of_message(*mark.id);
    } else if (mark.row >= 0 && mark.row < model_->size() && !model_->at(mark.row).row.message_id) {
        row = mark.row;
    }
    if (row < 0) {
        // The message is gone (or there was none): the reader goes on from what is in view.
        executeDelayedItemsLayout();
        row = last_visible_row();
    }
    set_current_quietly(row);
}

void TranscriptView::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        mouse_used_ = false;
    }
    // Arriving by keyboard starts at what the reader sees, not at the chat's first message;
    // coming back from a menu or another window keeps the message the reader was on.
    const bool returning = reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason;
    // A mouse press is left out because it chooses the row under the pointer itself right after
    // taking the focus.
    if (reason != Qt::MouseFocusReason &&
        (current_row() < 0 || (!returning && !row_in_view(current_row())))) {
        set_current_quietly(last_visible_row());
    }
    // Runs last, so the base class finds the current message already chosen.
    QListView::focusInEvent(event);
}

QModelIndex TranscriptView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    // With no current message, the first arrow key lands on what is in view instead of moving from
    // it. Home and End keep their usual targets.
    if (current_row() < 0 && action != MoveHome && action != MoveEnd) {
        const int row = last_visible_row();
        return row >= 0 ? model_->index(row) : QModelIndex();
    }
    return QListView::moveCursor(action, modifiers);
}

void TranscriptView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    if (current.isValid() && current.row() < model_->size()) {
        // A selection belongs to the current message and ends when another becomes current.
        if (sel_row_ >= 0 && sel_row_ != current.row()) {
            clear_text_selection();
        }
        // Its real height before it is scrolled to, so that an estimate made for a row far
        // from view cannot leave it half hidden (Home and End on a long chat).
        if (model_->measure_row(current.row())) {
            // Not queued, as the base class scrolls right below and needs the new positions.
            relayout_now();
        }
    }
    // Scrolls it into view and tells a screen reader which message is current.
    QListView::currentChanged(current, previous);
}

// --- hover toolbar ----------------------------------------------------------------------

void TranscriptView::hover_moved(QPoint pos) {
    const int row = row_under(pos);
    const Part part = part_at(row, pos);
    // Moves within the same part do nothing, so the toolbar is not rebuilt for every pixel.
    if (row == hover_row_ && part == hover_part_) {
        return;
    }
    // The bounds are checked because rows may have been removed since the last move.
    const bool was_bound = hover_row_ >= 0 && hover_row_ < model_->size() &&
                           model_->at(hover_row_).row.message_id.has_value();
    const bool bound = row >= 0 && model_->at(row).row.message_id.has_value();
    hover_row_ = row;
    hover_part_ = part;
    if (bound) {
        // The toolbar is a child of the view, so the viewport's offset is added: with a top margin
        // of 12, a pointer at 100 becomes 112.
        _show_message_actions(pos.y() + viewport()->y(), row);
    } else if (was_bound) {
        _schedule_message_actions_hide();
    }
}

void TranscriptView::hover_left() {
    if (hover_row_ >= 0 && hover_row_ < model_->size() &&
        model_->at(hover_row_).row.message_id.has_value()) {
        // Delayed, because the pointer may have left the viewport for the toolbar itself.
        _schedule_message_actions_hide();
    }
    // Forgotten, so that coming back to the same message counts as a change and shows the toolbar
    // again.
    hover_row_ = -1;
    hover_part_ = Part::None;
}

void TranscriptView::_show_message_actions(int pointer_y, int row) {
    if (row < 0 || row >= model_->size() || !model_->at(row).row.message_id) {
        return;
    }
    // The old toolbar goes first, so at most one exists.
    _hide_message_actions();
    const TranscriptRow& entry = model_->at(row).row;
    // Copied, so the buttons keep their message even if rows move.
    const std::int64_t id = *entry.message_id;

    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("message_actions"));
    bar->setAccessibleName(QStringLiteral("Message actions"));
    bar->setStyleSheet(QStringLiteral("QFrame#message_actions { background: %1; border: 1px solid "
                                      "%2; }")
                           .arg(color("panel2").name(), color("border").name()));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    for (const ActionSpec& spec : kActions) {
        if (spec.action == Retry && !is_assistant(entry)) {
            continue;
        }
        const int which = spec.action;
        auto* button = new RoundedButton(bar, QString::fromUtf8(spec.symbol),
                                         [this, which, id] { run_action(which, id); },
                                         {{"bg", color("panel2")},
                                          {"fg", color("muted")},
                                          {"activebackground", color("panel2")},
                                          {"activeforeground", color("muted")},
                                          {"font", symbol_font(12)},
                                          {"padx", 7},
                                          {"pady", 2}});
        button->setObjectName(QString::fromUtf8(spec.name));
        button->setAccessibleName(QString::fromUtf8(spec.tip));
        button->setProperty("tip", QString::fromUtf8(spec.tip));
        // Read back by eventFilter while the button is held down.
        button->setProperty("pressed_fg", which == Delete ? color("danger") : color("text"));
        // Clicking a button leaves the keyboard focus where it was.
        button->setFocusPolicy(Qt::NoFocus);
        button->installEventFilter(this);
        layout->addWidget(button);
    }
    bar->installEventFilter(this);
    // Sized before it is shown, because its height and width are needed to place it.
    bar->adjustSize();
    const int t = bar->height();
    const int h = std::max(1, height());
    // Centred on the pointer but kept 6 pixels inside the view. With a height of 600 and a bar of
    // 30, a pointer at 300 gives 285, at 595 gives 564 and at 5 gives 6.
    const int top = std::max(6, std::min(pointer_y - t / 2, h - t - 6));
    const int right = std::max(width() - 10, 10);
    bar->move(right - bar->width(), top);
    bar->show();
    bar->raise();
    toolbar_ = bar;
    toolbar_id_ = id;
}

void TranscriptView::_hide_message_actions() {
    // A timer left running would hide the next toolbar shown.
    _cancel_message_actions_hide();
    _hide_message_action_tooltip();
    if (toolbar_) {
        discard_widget(toolbar_);
    }
    toolbar_ = nullptr;
    toolbar_id_.reset();
}

void TranscriptView::_schedule_message_actions_hide(int delay_ms) {
    // Starting again restarts the wait. The delay also becomes the timer's interval, which
    // message_actions_hide_delay reports.
    hide_timer_->start(std::max(0, delay_ms));
}

void TranscriptView::_cancel_message_actions_hide() {
    hide_timer_->stop();
}

void TranscriptView::_show_message_action_tooltip(QWidget* button, const QString& text) {
    // The pointer is on a button, so the toolbar has to stay.
    _cancel_message_actions_hide();
    _hide_message_action_tooltip();
    if (button == nullptr || text.isEmpty()) {
        return;
    }
    auto* tip = new QLabel(text, this);
    tip->setObjectName(QStringLiteral("message_action_tooltip"));
    tip->setFont(ui_font(8));
    tip->setStyleSheet(
        QStringLiteral("QLabel#message_action_tooltip { background: %1; color: %2; "
                       "border: 1px solid %3; padding: 3px 6px; }")
            .arg(color("panel3").name(), color("text").name(), color("border").name()));
    tip->adjustSize();
    // Converted to the view's coordinates, since the tip is a child of the view and not of the
    // toolbar.
    const QPoint top_centre = button->mapTo(this, QPoint(button->width() / 2, 0));
    // Kept inside the transcript so that a toolbar near the top still shows its tip.
    const int x =
        std::clamp(top_centre.x() - tip->width() / 2, 0, std::max(0, width() - tip->width()));
    // Sits 5 pixels above the button: a button at 40 and a tip 22 high give 13. Near the top edge
    // it stops at 0.
    const int y = std::max(0, top_centre.y() - 5 - tip->height());
    tip->move(x, y);
    tip->show();
    tip->raise();
    tooltip_ = tip;
}

void TranscriptView::_hide_message_action_tooltip() {
    if (tooltip_) {
        discard_widget(tooltip_);
    }
    tooltip_ = nullptr;
}

QWidget* TranscriptView::_chat_hover_toolbar() const {
    return toolbar_;
}

QLabel* TranscriptView::_chat_hover_tooltip() const {
    return tooltip_;
}

std::optional<std::int64_t> TranscriptView::message_actions_id() const {
    // An id is reported just while a toolbar is up.
    return toolbar_ ? toolbar_id_ : std::nullopt;
}

bool TranscriptView::message_actions_hide_pending() const {
    return hide_timer_->isActive();
}

int TranscriptView::message_actions_hide_delay() const {
    return hide_timer_->interval();
}

void TranscriptView::run_pending_message_actions_hide() {
    // Does at once what the timeout would do, and nothing when no hiding is scheduled.
    if (hide_timer_->isActive()) {
        hide_timer_->stop();
        _hide_message_actions();
    }
}

void TranscriptView::run_action(int which, std::int64_t id) {
    // Closed before the signal goes out, since a receiver may change the rows it belongs to.
    _hide_message_actions();
    switch (which) {
        case Retry:
            Q_EMIT retry_requested(id);
            break;
        case Edit:
            Q_EMIT edit_requested(id);
            break;
        case Delete:
            Q_EMIT delete_requested(id);
            break;
        default:
            break;
    }
}

bool TranscriptView::eventFilter(QObject* watched, QEvent* event) {
    if (toolbar_ != nullptr && watched == toolbar_) {
        if (event->type() == QEvent::Enter) {
            // Cancels the hiding that began when the pointer left the message for the toolbar.
            _cancel_message_actions_hide();
        } else if (event->type() == QEvent::Leave) {
            _hide_message_action_tooltip();
            _schedule_message_actions_hide();
        }
        // The events are just observed; the widgets still receive them.
        return false;
    }
    auto* button = qobject_cast<RoundedButton*>(watched);
    // Late events from a button whose toolbar has been replaced go to the base class.
    if (button == nullptr || toolbar_ == nullptr || button->parentWidget() != toolbar_) {
        return QListView::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::Enter:
            _show_message_action_tooltip(button, button->property("tip").toString());
            break;
        case QEvent::Leave:
            button->configure(
                {{"activebackground", color("panel2")}, {"activeforeground", color("muted")}});
            _hide_message_action_tooltip();
            // Going to a neighbouring button stays inside the toolbar, so the tip goes away but
            // the toolbar does not.
            if (!toolbar_->underMouse()) {
                _schedule_message_actions_hide();
            }
            break;
        case QEvent::MouseButtonPress:
            // The pressed look only: under the pointer the button keeps its normal colours.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                button->configure({{"activebackground", color("panel3")},
                                   {"activeforeground", button->property("pressed_fg")}});
            }
            break;
        case QEvent::MouseButtonRelease:
            // Back to the colours the button was created with, whichever mouse button was
            // released.
            button->configure(
                {{"activebackground", color("panel2")}, {"activeforeground", color("muted")}});
            break;
        default:
            break;
    }
    // Passed on, so that the button still handles its own press and click.
    return false;
}

}  // namespace quellor::ui
