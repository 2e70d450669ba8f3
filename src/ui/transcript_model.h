#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QTextLayout>

#include "ui/transcript_view.h"

class QPainter;

namespace quellor::ui {

// The fonts and fixed distances of transcript rows.
struct TranscriptStyle {
    static const QFont& text_font();    // "Segoe UI" 11
    static const QFont& name_font();    // "Segoe UI" 9 bold
    static const QFont& notice_font();  // "Segoe UI" 9

    static constexpr int kTurnMarginY = 7;     // above and below a turn
    static constexpr int kBubblePadX = 13;     // inside the bubble, left and right
    static constexpr int kBubblePadY = 10;     // inside the bubble, top and bottom
    static constexpr int kNameGap = 5;         // between the name and the text
    static constexpr int kStripWidth = 42;     // the portrait strip
    static constexpr int kStripGap = 10;       // between the bubble and the strip
    static constexpr int kNoticeMarginX = 12;  // from the sides
    static constexpr int kNoticeMarginY = 5;   // above and below a notice
    static constexpr int kNoticePadX = 14;
    static constexpr int kNoticePadY = 7;
};

// A row's text laid out at a fixed wrap length: one text layout per paragraph, so appending
// to the last paragraph lays out only that one again. Lines are left-aligned, or centred for
// notices.
class RowText {
  public:
    RowText(const QString& text, const QFont& font, int wrap, bool centred);

    // Appends to the text, laying out only the paragraphs the fragment touches.
    void append(const QString& fragment);
    // Widest line and total height.
    QSize size() const { return size_; }
    // Draws with its top-left corner at `origin`; characters [sel_start, sel_end) highlighted.
    void draw(QPainter* painter, QPointF origin, const QColor& colour, int sel_start,
              int sel_end) const;
    // The character position nearest a point relative to the text's top-left corner.
    int position_at(QPointF local) const;
    // The word around a position, as [start, end).
    std::pair<int, int> word_at(int position) const;
    int length() const { return length_; }

  private:
    struct Paragraph {
        std::unique_ptr<QTextLayout> layout;
        int start = 0;  // offset of the paragraph in the whole text
        qreal y = 0;
        qreal height = 0;
        qreal width = 0;
    };
    void lay_out_from(std::size_t index);
    void place_lines();
    Paragraph make_paragraph(const QString& text, int start) const;

    QFont font_;
    int wrap_;
    bool centred_;
    std::vector<Paragraph> paragraphs_;
    int length_ = 0;
    QSize size_;
};

// One row with what has been measured of it. Heights depend only on the text and the wrap
// length the row was inserted with, never on the view's width, so they are computed once.
struct TranscriptRowData {
    TranscriptRow row;
    int wrap = 0;
    bool measured = false;
    QSize text_size;
    int name_width = 0;
    std::unique_ptr<RowText> text;  // kept only for rows recently painted (and the streaming one)

    bool is_user() const { return row.role == QLatin1String("user"); }
    bool is_notice() const { return row.kind == TranscriptRow::Kind::Notice; }
};

// Where the parts of a row are drawn inside the row's rectangle.
struct RowGeometry {
    QRect bubble;  // turns: the bubble; notices: the label
    QRect name;
    QRect text;
    QRect portrait;  // turns only
};

// The transcript's rows for the list view. Display text and accessible text per row.
class TranscriptModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Roles { MessageIdRole = Qt::UserRole + 1, RoleRole, SpeakerRole, KindRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    int size() const { return static_cast<int>(rows_.size()); }
    TranscriptRowData& at(int row) { return rows_[static_cast<std::size_t>(row)]; }
    const TranscriptRowData& at(int row) const { return rows_[static_cast<std::size_t>(row)]; }

    void append(TranscriptRowData data);
    // Replaces every row; measurements of unchanged rows are carried over.
    void reset(std::vector<TranscriptRowData> rows);
    void clear();

    // Measures a row if needed; the row's height in the list.
    int row_height(int row);
    // The row's laid-out text, made when missing.
    RowText& text_of(int row);
    // Appends a fragment to a row's text; true when the row's height changed.
    bool append_text(int row, const QString& fragment);
    // Drops the laid-out text of rows outside [keep_first, keep_last] except `pinned`.
    void release_text_layouts(int keep_first, int keep_last, int pinned);
    int text_layouts_alive() const { return layouts_alive_; }

    // The parts of a row drawn in `row_rect`, with the row width of the view.
    RowGeometry geometry(int row, const QRect& row_rect, int row_width);

  private:
    void measure(TranscriptRowData& data);

    std::vector<TranscriptRowData> rows_;
    int layouts_alive_ = 0;
};

}  // namespace quellor::ui
