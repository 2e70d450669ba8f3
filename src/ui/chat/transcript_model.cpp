/*
 * Holds the transcript's rows and works out their text layouts, heights and geometry so that long
 * transcripts stay cheap. A row starts with an estimated height, is measured when its geometry or
 * layout is needed, and keeps the shown height until a commit replaces it, so rows do not jump
 * while they are painted. RowText lays a text out as one QTextLayout per paragraph and maps
 * between points and character positions. Layouts can be released and rebuilt, while the
 * measurements stay with the row. Layout, measuring and drawing must use the same TranscriptStyle
 * fonts, or text and rectangles would disagree.
 */
#include "ui/chat/transcript_model.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <QFontMetrics>
#include <QPainter>
#include <QTextBoundaryFinder>

#include "ui/widgets/theme.h"

namespace quellor::ui {

const QFont& TranscriptStyle::text_font() {
    static const QFont font = ui_font(11);
    return font;
}

const QFont& TranscriptStyle::name_font() {
    static const QFont font = ui_font(9, true);
    return font;
}

const QFont& TranscriptStyle::notice_font() {
    static const QFont font = ui_font(9);
    return font;
}

const QFont& TranscriptStyle::figures_font() {
    static const QFont font = ui_font(8);
    return font;
}

// The wrap width is raised to at least 1. One empty paragraph is put in first because append()
// extends the last paragraph and needs one to exist.
RowText::RowText(const QString& text, const QFont& font, int wrap, bool centred)
    : font_(font), wrap_(std::max(1, wrap)), centred_(centred) {
    paragraphs_.push_back(make_paragraph(QString(), 0));
    length_ = 0;
    append(text);
}

// Lays out one paragraph without its newline. Line positions are relative to the paragraph's own
// top, and start is the index of its first character in the whole text.
RowText::Paragraph RowText::make_paragraph(const QString& text, int start) const {
    Paragraph paragraph;
    paragraph.start = start;
    paragraph.layout = std::make_unique<QTextLayout>(text, font_);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    paragraph.layout->setTextOption(option);
    paragraph.layout->setCacheEnabled(true);
    paragraph.layout->beginLayout();
    qreal y = 0;
    qreal width = 0;
    for (QTextLine line = paragraph.layout->createLine(); line.isValid();
         line = paragraph.layout->createLine()) {
        line.setLineWidth(wrap_);
        line.setPosition(QPointF(0, y));
        y += line.height();
        width = std::max(width, line.naturalTextWidth());
    }
    paragraph.layout->endLayout();
    // An empty paragraph still takes the height of one line of the font, so blank lines in a
    // message stay visible.
    paragraph.height = std::max<qreal>(y, QFontMetricsF(font_).height());
    paragraph.width = width;
    return paragraph;
}

// Joins the fragment to the last paragraph, splits the result at newlines and lays out only those
// parts. With "ab" present, appending "c\nd" gives "abc" at start 0 and "d" at start 4, with a
// length of 5.
void RowText::append(const QString& fragment) {
    if (fragment.isEmpty()) {
        return;
    }
    // Only the last paragraph and the new ones change.
    Paragraph& last = paragraphs_.back();
    const QString joined = last.layout->text() + fragment;
    const QStringList parts = joined.split(QLatin1Char('\n'));
    // Read before pop_back(), which destroys the paragraph that last refers to.
    int start = last.start;
    paragraphs_.pop_back();
    for (const QString& part : parts) {
        paragraphs_.push_back(make_paragraph(part, start));
        // The extra one counts the newline, which belongs to no paragraph but keeps its index in
        // the whole text.
        start += static_cast<int>(part.size()) + 1;
    }
    length_ += static_cast<int>(fragment.size());
    place_lines();
}

// Stacks the paragraphs and sets the overall size, rounded up so that no fraction of a pixel is
// cut off. It covers all paragraphs again because a new widest line shifts each centred line.
void RowText::place_lines() {
    qreal y = 0;
    qreal width = 0;
    for (Paragraph& paragraph : paragraphs_) {
        paragraph.y = y;
        y += paragraph.height;
        width = std::max(width, paragraph.width);
    }
    size_ = QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(y)));
    if (!centred_) {
        return;
    }
    for (Paragraph& paragraph : paragraphs_) {
        for (int i = 0; i < paragraph.layout->lineCount(); ++i) {
            QTextLine line = paragraph.layout->lineAt(i);
            line.setPosition(QPointF((size_.width() - line.naturalTextWidth()) / 2, line.y()));
        }
    }
}

void RowText::draw(QPainter* painter, QPointF origin, const QColor& colour, int sel_start,
                   int sel_end) const {
    painter->setPen(colour);
    // The clip is moved into the text's own coordinates. Without clipping the rectangle is invalid
    // and the test below skips nothing.
    const QRectF clip =
        painter->hasClipping() ? painter->clipBoundingRect().translated(-origin) : QRectF();
    for (const Paragraph& paragraph : paragraphs_) {
        if (clip.isValid() &&
            (paragraph.y > clip.bottom() || paragraph.y + paragraph.height < clip.top())) {
            continue;
        }
        QList<QTextLayout::FormatRange> selections;
        const int length = static_cast<int>(paragraph.layout->text().size());
        // Turns the range over the whole text into one local to this paragraph. For "abc\nd" with
        // selection 1 to 5, the first paragraph gets 1 to 3 and the second 0 to 1; the newline at
        // index 3 falls in neither.
        const int from = std::max(sel_start - paragraph.start, 0);
        const int to = std::min(sel_end - paragraph.start, length);
        if (to > from) {
            QTextLayout::FormatRange range;
            range.start = from;
            range.length = to - from;
            range.format.setBackground(color("accent"));
            range.format.setForeground(color("white"));
            selections.append(range);
        }
        paragraph.layout->draw(painter, origin + QPointF(0, paragraph.y), selections);
    }
}

// Maps a point relative to the text's top left to a cursor position in the whole text. Points
// above the text give 0 and points below it give the full length.
int RowText::position_at(QPointF local) const {
    if (local.y() < 0) {
        return 0;
    }
    for (const Paragraph& paragraph : paragraphs_) {
        if (local.y() >= paragraph.y + paragraph.height) {
            continue;
        }
        const QTextLayout& layout = *paragraph.layout;
        const qreal y = local.y() - paragraph.y;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // The last line also takes points below its own bottom, which can occur when the
            // paragraph's height was raised to the font height.
            if (y < line.y() + line.height() || i + 1 == layout.lineCount()) {
                return paragraph.start + line.xToCursor(local.x());
            }
        }
        return paragraph.start;
    }
    return length_;
}

// Returns the start and end of the word around a position, never crossing a newline. In "the cat",
// position 5 gives 4 to 7. A position outside the text comes back as an empty range.
std::pair<int, int> RowText::word_at(int position) const {
    for (const Paragraph& paragraph : paragraphs_) {
        const QString text = paragraph.layout->text();
        const int local = position - paragraph.start;
        // The end of a paragraph counts as inside it. In "abc\nd", position 3 is the end of the
        // first paragraph and 4 the start of the second, so no position fits both.
        if (local < 0 || local > text.size()) {
            continue;
        }
        QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
        finder.setPosition(local);
        int start = local;
        // At the start of a word the finder must not step back, or position 4 in "the cat" would
        // take in what comes before "cat".
        if (!finder.isAtBoundary() ||
            !(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)) {
            start = static_cast<int>(finder.toPreviousBoundary());
        }
        finder.setPosition(local);
        int end = static_cast<int>(finder.toNextBoundary());
        // The finder returns -1 when there is no boundary further on that side, so the paragraph's
        // own edge is used.
        if (start < 0) {
            start = 0;
        }
        if (end < 0) {
            end = static_cast<int>(text.size());
        }
        return {paragraph.start + start, paragraph.start + end};
    }
    return {position, position};
}

// The model is a flat list, so a valid parent has no children.
int TranscriptModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : size();
}

QVariant TranscriptModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= size()) {
        return {};
    }
    const TranscriptRowData& data = at(index.row());
    switch (role) {
        case Qt::DisplayRole:
            return data.row.text;
        case Qt::AccessibleTextRole:
            if (data.is_notice()) {
                return data.row.text;
            }
            if (!data.row.figures.isEmpty()) {
                return QStringLiteral("%1: %2\n%3")
                    .arg(data.row.speaker, data.row.text, data.row.figures);
            }
            return QStringLiteral("%1: %2").arg(data.row.speaker, data.row.text);
        case Qt::AccessibleDescriptionRole:
            return data.is_notice() ? QStringLiteral("Notice")
                   : data.is_user() ? QStringLiteral("Your message")
                                    : QStringLiteral("Reply");
        case MessageIdRole:
            // A row without a stored id yields an invalid QVariant, which callers can tell apart
            // from a real id.
            return data.row.message_id ? QVariant::fromValue<qint64>(*data.row.message_id)
                                       : QVariant();
        case RoleRole:
            return data.row.role;
        case SpeakerRole:
            return data.row.speaker;
        case KindRole:
            return static_cast<int>(data.row.kind);
        default:
            return {};
    }
}

void TranscriptModel::append(TranscriptRowData data) {
    const int row = size();
    beginInsertRows(QModelIndex(), row, row);
    rows_.push_back(std::move(data));
    endInsertRows();
}

void TranscriptModel::append_rows(std::vector<TranscriptRowData> rows) {
    if (rows.empty()) {
        return;
    }
    const int first = size();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    for (auto& data : rows) {
        layouts_alive_ += data.text ? 1 : 0;
        rows_.push_back(std::move(data));
    }
    endInsertRows();
}

// Removes the rows from first to the end. A negative value is raised to 0, and a value at or past
// the end does nothing.
void TranscriptModel::truncate(int first) {
    first = std::max(0, first);
    if (first >= size()) {
        return;
    }
    beginRemoveRows(QModelIndex(), first, size() - 1);
    for (auto it = rows_.begin() + first; it != rows_.end(); ++it) {
        layouts_alive_ -= it->text ? 1 : 0;
    }
    rows_.erase(rows_.begin() + first, rows_.end());
    // Queued indexes of removed rows are dropped, so they cannot later be applied to new rows that
    // take the same places.
    std::erase_if(uncommitted_, [first](int row) { return row >= first; });
    endRemoveRows();
}

void TranscriptModel::reset(std::vector<TranscriptRowData> rows) {
    // A re-render after a reply shows the same messages plus one: carry their measurements
    // over instead of laying out every text again.
    std::unordered_map<std::int64_t, std::size_t> by_id;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].row.message_id) {
            // emplace() keeps the first row when an id occurs twice.
            by_id.emplace(*rows_[i].row.message_id, i);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TranscriptRowData& fresh = rows[i];
        TranscriptRowData* old = nullptr;
        if (fresh.row.message_id) {
            if (auto it = by_id.find(*fresh.row.message_id); it != by_id.end()) {
                old = &rows_[it->second];
            }
        } else if (i < rows_.size() && !rows_[i].row.message_id) {
            old = &rows_[i];
        }
        // Measurements carry over only if wrap, kind, text and speaker are unchanged, as these
        // determine the text size and the name width. Figures are not compared because their
        // height is worked out separately from the new data.
        if (old == nullptr || !old->measured || old->wrap != fresh.wrap ||
            old->row.kind != fresh.row.kind || old->row.text != fresh.row.text ||
            old->row.speaker != fresh.row.speaker) {
            continue;
        }
        fresh.measured = true;
        fresh.text_size = old->text_size;
        fresh.name_width = old->name_width;
        // The layout is moved, not copied, so the old row must not be painted after this. The old
        // rows are replaced just below.
        fresh.text = std::move(old->text);
    }
    beginResetModel();
    rows_ = std::move(rows);
    uncommitted_.clear();
    layouts_alive_ = 0;
    for (const auto& data : rows_) {
        layouts_alive_ += data.text ? 1 : 0;
    }
    endResetModel();
}

void TranscriptModel::clear() {
    beginResetModel();
    rows_.clear();
    uncommitted_.clear();
    layouts_alive_ = 0;
    endResetModel();
}

// Fills in the text size and name width once; later calls return at once. An existing layout is
// reused for its size.
void TranscriptModel::measure(TranscriptRowData& data) {
    if (data.measured) {
        return;
    }
    if (data.text) {
        data.text_size = data.text->size();
    } else {
        // Measuring keeps no layout: only rows that are painted hold one.
        const RowText text(
            data.row.text,
            data.is_notice() ? TranscriptStyle::notice_font() : TranscriptStyle::text_font(),
            data.wrap, data.is_notice());
        data.text_size = text.size();
    }
    data.name_width =
        data.is_notice()
            ? 0
            : QFontMetrics(TranscriptStyle::name_font()).horizontalAdvance(data.row.speaker);
    data.measured = true;
}

int TranscriptModel::figures_height(const TranscriptRowData& data) {
    if (data.is_notice() || data.row.figures.isEmpty()) {
        return 0;
    }
    static const int line = QFontMetrics(TranscriptStyle::figures_font()).height();
    return TranscriptStyle::kFiguresGap + line;
}

// Adds the fixed margins and paddings to a text height. estimate() and exact_height() share it, so
// they differ only in the height of the text. The 2 in the bubble stands for its top and bottom
// border.
int TranscriptModel::height_for(const TranscriptRowData& data, int text_height) const {
    if (data.is_notice()) {
        return 2 * TranscriptStyle::kNoticeMarginY + 2 * TranscriptStyle::kNoticePadY + text_height;
    }
    static const int name_height = QFontMetrics(TranscriptStyle::name_font()).height();
    const int bubble = 2 + 2 * TranscriptStyle::kBubblePadY + name_height +
                       TranscriptStyle::kNameGap + text_height;
    return 2 * TranscriptStyle::kTurnMarginY + bubble + figures_height(data);
}

int TranscriptModel::estimate(const TranscriptRowData& data) const {
    // Lines from the paragraph lengths and the font's average character width: close enough
    // for rows far from view, and cheap for ten thousand of them.
    static const QFontMetricsF text_metrics(TranscriptStyle::text_font());
    static const QFontMetricsF notice_metrics(TranscriptStyle::notice_font());
    const QFontMetricsF& metrics = data.is_notice() ? notice_metrics : text_metrics;
    // Both lower limits keep the divisions valid for a zero character width or a very narrow wrap.
    const double per_line = std::max(1.0, data.wrap / std::max(1.0, metrics.averageCharWidth()));
    int lines = 0;
    qsizetype start = 0;
    const QString& text = data.row.text;
    while (true) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        const qsizetype length = (end < 0 ? text.size() : end) - start;
        // With a wrap of 400 and an average width of 8 a line holds 50 characters, so 120
        // characters count as 3 lines. An empty paragraph counts as one, as in RowText.
        lines += std::max(1, static_cast<int>(std::ceil(static_cast<double>(length) / per_line)));
        if (end < 0) {
            break;
        }
        start = end + 1;
    }
    return height_for(data, static_cast<int>(std::ceil(lines * metrics.height())));
}

// Applies exact heights to rows that are measured and already have a shown height, whether queued
// or not. This is needed because geometry() can measure a row without queueing it. Unmeasured rows
// keep their estimates.
bool TranscriptModel::commit_all_heights() {
    bool changed = false;
    for (int row = 0; row < size(); ++row) {
        TranscriptRowData& data = at(row);
        if (data.measured && data.shown_height >= 0) {
            const int exact = exact_height(row);
            changed = changed || data.shown_height != exact;
            data.shown_height = exact;
        }
    }
    uncommitted_.clear();
    return changed;
}

int TranscriptModel::exact_height(int row) {
    TranscriptRowData& data = at(row);
    measure(data);
    return height_for(data, data.text_size.height());
}

// Returns the height the view should use now, fixing it on first use: exact if the row is
// measured, else estimated. Later measuring does not change it until a commit or an append_text().
int TranscriptModel::row_height(int row) {
    if (row < 0 || row >= size()) {
        return 0;
    }
    TranscriptRowData& data = at(row);
    if (data.shown_height < 0) {
        data.shown_height = data.measured ? exact_height(row) : estimate(data);
    }
    return data.shown_height;
}

// Measures a row and queues it if the shown height is off. A true result means that a correction
// is waiting, not that it has been applied.
bool TranscriptModel::measure_row(int row) {
    if (row < 0 || row >= size()) {
        return false;
    }
    TranscriptRowData& data = at(row);
    const int exact = exact_height(row);
    // A row with no shown height needs no correction, since row_height() will start from the exact
    // value now that it is measured.
    if (data.shown_height < 0 || data.shown_height == exact) {
        return false;
    }
    uncommitted_.push_back(row);
    // Signals only for the first queued row, so one commit_heights() can handle a whole batch.
    // Until the queue is emptied, further rows add no signal.
    if (uncommitted_.size() == 1) {
        Q_EMIT heights_pending();
    }
    return true;
}

// Applies the queued corrections and tells whether any height really changed. A row queued twice
// does no harm, as the second pass finds it already exact.
bool TranscriptModel::commit_heights() {
    bool changed = false;
    for (const int row : uncommitted_) {
        if (row < size()) {
            TranscriptRowData& data = at(row);
            const int exact = exact_height(row);
            changed = changed || data.shown_height != exact;
            data.shown_height = exact;
        }
    }
    uncommitted_.clear();
    return changed;
}

// Returns the row's layout, building it on first need. The reference is valid only until the
// layout is released or the row is replaced or removed.
RowText& TranscriptModel::text_of(int row) {
    TranscriptRowData& data = at(row);
    if (!data.text) {
        data.text = std::make_unique<RowText>(
            data.row.text,
            data.is_notice() ? TranscriptStyle::notice_font() : TranscriptStyle::text_font(),
            data.wrap, data.is_notice());
        ++layouts_alive_;
        data.text_size = data.text->size();
    }
    measure_row(row);
    return *data.text;
}

bool TranscriptModel::append_text(int row, const QString& fragment) {
    if (row < 0 || row >= size() || fragment.isEmpty()) {
        return false;
    }
    TranscriptRowData& data = at(row);
    const int before = row_height(row);
    data.row.text += fragment;
    text_of(row).append(fragment);
    data.text_size = data.text->size();
    data.shown_height = exact_height(row);
    const QModelIndex index = this->index(row);
    Q_EMIT dataChanged(index, index, {Qt::DisplayRole, Qt::AccessibleTextRole});
    return data.shown_height != before;
}

// Drops layouts outside the inclusive range keep_first to keep_last, except for the pinned row; a
// negative pinned value matches none. Sizes and heights stay, so releasing moves nothing and
// text_of() can rebuild a layout later.
void TranscriptModel::release_text_layouts(int keep_first, int keep_last, int pinned) {
    for (int row = 0; row < size(); ++row) {
        TranscriptRowData& data = at(row);
        if (data.text && (row < keep_first || row > keep_last) && row != pinned) {
            data.text.reset();
            --layouts_alive_;
        }
    }
}

// Computes a row's rectangles from its exact height, which can differ from the height of row_rect
// while a correction is waiting. An invalid row gives an empty geometry.
RowGeometry TranscriptModel::geometry(int row, const QRect& row_rect, int row_width) {
    RowGeometry g;
    if (row < 0 || row >= size()) {
        return g;
    }
    const int height = exact_height(row);
    const TranscriptRowData& data = at(row);
    const int avail = row_rect.width();
    if (data.is_notice()) {
        const int w = data.text_size.width() + 2 * TranscriptStyle::kNoticePadX;
        const int h = data.text_size.height() + 2 * TranscriptStyle::kNoticePadY;
        int x = row_rect.left() + (avail - w) / 2;
        // Keeps a notice wider than the row from starting left of it: with 300 available and a
        // width of 340 the centred offset is -20, and the result is the row's left edge.
        x = std::max(x, row_rect.left() + std::min(TranscriptStyle::kNoticeMarginX,
                                                   std::max(0, (avail - w) / 2)));
        g.bubble = QRect(x, row_rect.top() + TranscriptStyle::kNoticeMarginY, w, h);
        g.text = QRect(g.bubble.left() + TranscriptStyle::kNoticePadX,
                       g.bubble.top() + TranscriptStyle::kNoticePadY, data.text_size.width(),
                       data.text_size.height());
        return g;
    }
    static const int name_height = QFontMetrics(TranscriptStyle::name_font()).height();
    const int row_w = std::max(1, std::min(row_width, avail));
    const int row_x = row_rect.left() + (avail - row_w) / 2;
    const int side = TranscriptStyle::kStripWidth + TranscriptStyle::kStripGap;
    // What remains of the row after the portrait strip, its gap, the bubble's side paddings and
    // its two border pixels; the lower limit of 1 keeps the width valid in a very narrow view.
    const int max_content = std::max(1, row_w - side - 2 * TranscriptStyle::kBubblePadX - 2);
    const int content = std::min(std::max(data.text_size.width(), data.name_width), max_content);
    const int bubble_w = content + 2 * TranscriptStyle::kBubblePadX + 2;
    const int figures_h = figures_height(data);
    // Undoes the sum in height_for(), so a term added there outside the bubble must be subtracted
    // here as well.
    const int bubble_h = height - 2 * TranscriptStyle::kTurnMarginY - figures_h;
    const int top = row_rect.top() + TranscriptStyle::kTurnMarginY;
    if (data.is_user()) {
        // The user's bubble and portrait end at the right edge of the row, with the portrait
        // outermost; other speakers mirror this from the left edge.
        const int cluster_x = row_x + row_w - (bubble_w + side);
        g.bubble = QRect(cluster_x, top, bubble_w, bubble_h);
        g.portrait = QRect(cluster_x + bubble_w + TranscriptStyle::kStripGap, top,
                           TranscriptStyle::kStripWidth, bubble_h);
    } else {
        g.portrait = QRect(row_x, top, TranscriptStyle::kStripWidth, bubble_h);
        g.bubble = QRect(row_x + side, top, bubble_w, bubble_h);
    }
    const int inner_x = g.bubble.left() + 1 + TranscriptStyle::kBubblePadX;
    const int inner_y = g.bubble.top() + 1 + TranscriptStyle::kBubblePadY;
    g.name = QRect(inner_x, inner_y, content, name_height);
    g.text = QRect(inner_x, inner_y + name_height + TranscriptStyle::kNameGap,
                   std::min(data.text_size.width(), content), data.text_size.height());
    if (figures_h > 0) {
        // QRect::bottom() is the last row of pixels inside the bubble, so one is added before the
        // gap. The gap is part of figures_h and is taken off the height again.
        g.figures = QRect(g.bubble.left() + 1, g.bubble.bottom() + 1 + TranscriptStyle::kFiguresGap,
                          std::max(1, row_w - side), figures_h - TranscriptStyle::kFiguresGap);
    }
    return g;
}

}  // namespace quellor::ui
