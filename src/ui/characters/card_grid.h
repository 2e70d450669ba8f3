#pragma once

#include <vector>

#include <QPointer>
#include <QWidget>

namespace quellor::ui {

class CharacterCard;

// A grid of equal character cards that places them itself. Every card's height follows from
// the column width alone, so adding cards or a change of width moves them directly: no layout
// asks hundreds of cards (and their wrapped text) for their sizes. Its own height comes from
// the card count. A panel can stand in for the cards (an empty library). UI thread.
class CardGrid : public QWidget {
    Q_OBJECT

  public:
    // The grid sits 22 px from the page's sides (4 above, 28 below) and each card has 6 px of
    // space at its sides and 7 above and below, so the cards line up with the 28 px header.
    static constexpr int kCellPadX = 6;
    static constexpr int kCellPadY = 7;
    static constexpr int kMarginX = 22 + kCellPadX;
    static constexpr int kMarginTop = 4 + kCellPadY;
    static constexpr int kMarginBottom = 28 + kCellPadY;
    static constexpr int kSpacingX = 2 * kCellPadX;
    static constexpr int kSpacingY = 2 * kCellPadY;

    CardGrid(QWidget* parent, int columns);

    // Places `card` after the others and shows it.
    void append(CharacterCard* card);
    // Moves the cards into `columns` columns.
    void set_columns(int columns);
    int columns() const { return columns_; }
    int count() const { return static_cast<int>(cards_.size()); }
    // The cell (column, row) of `card`; (-1, -1) when it is not in the grid.
    QPoint cell_of(const QWidget* card) const;
    // Shows `panel` across the grid instead of cards.
    void set_panel(QWidget* panel);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    int card_width(int width) const;
    int card_height(int card_width) const;
    QRect cell_rect(int index, int width) const;
    void place_all();

    std::vector<QPointer<CharacterCard>> cards_;
    QPointer<QWidget> panel_;
    int columns_ = 1;
};

}  // namespace quellor::ui
