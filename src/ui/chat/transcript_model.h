#pragma once

#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QTextLayout>

#include "ui/chat/transcript_view.h"

class QPainter;

namespace quellor::ui {

// The fonts and fixed distances of transcript rows.
struct TranscriptStyle {
    static const QFont& text_font();     // "Segoe UI" 11
    static const QFont& name_font();     // "Segoe UI" 9 bold
    static const QFont& notice_font();   // "Segoe UI" 9
    static const QFont& figures_font();  // "Segoe UI" 8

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
    static constexpr int kFiguresGap = 3;  // between the bubble and the figures line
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
// Until a row is measured the list lays it out at an estimated height; `shown_height` is the
// height the list was last given, changed only by a deliberate relayout so that the list never
// shifts under the reader.
struct TranscriptRowData {
    TranscriptRow row;
    int wrap = 0;
    bool measured = false;
    QSize text_size;
    int name_width = 0;
    int shown_height = -1;          // -1: not laid out yet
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
    QRect figures;   // turns with figures: the line under the bubble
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
    // Appends several rows in one insertion.
    void append_rows(std::vector<TranscriptRowData> rows);
    // Removes every row from `first` on.
    void truncate(int first);
    // Replaces every row; measurements of unchanged rows are carried over.
    void reset(std::vector<TranscriptRowData> rows);
    void clear();

    // The height the list lays the row out with: exact once measured and committed, an
    // estimate before.
    int row_height(int row);
    // The row's real height (measures it when needed).
    int exact_height(int row);
    bool is_measured(int row) const { return at(row).measured; }
    // Measures a row; true when its real height differs from the one the list shows (the row is
    // then remembered for the next commit).
    bool measure_row(int row);
    // Gives the list the real height of every row measured since the last commit; true when
    // any height changed.
    bool commit_heights();
    // Measures a row without asking for a relayout (background measuring of far rows).
    void measure_quietly(int row) { measure(at(row)); }
    // Gives the list the real height of every measured row; true when any height changed.
    bool commit_all_heights();
    // The row's laid-out text, made when missing.
    RowText& text_of(int row);
    // Appends a fragment to a row's text; true when the row's height changed.
    bool append_text(int row, const QString& fragment);
    // Drops the laid-out text of rows outside [keep_first, keep_last] except `pinned`.
    void release_text_layouts(int keep_first, int keep_last, int pinned);
    int text_layouts_alive() const { return layouts_alive_; }

    // The parts of a row drawn in `row_rect`, with the row width of the view.
    RowGeometry geometry(int row, const QRect& row_rect, int row_width);

  Q_SIGNALS:
    // A measured row's real height differs from the one the list shows: commit and relayout.
    void heights_pending();

  private:
    void measure(TranscriptRowData& data);
    int height_for(const TranscriptRowData& data, int text_height) const;
    static int figures_height(const TranscriptRowData& data);
    int estimate(const TranscriptRowData& data) const;

    std::vector<int> uncommitted_;
    std::vector<TranscriptRowData> rows_;
    int layouts_alive_ = 0;
};

}  // namespace quellor::ui
