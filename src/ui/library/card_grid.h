#pragma once

#include <functional>
#include <map>

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

class QAbstractScrollArea;

namespace quellor::ui {

class CharacterCard;

// A grid of equal character cards that places them itself. Every card's height follows from
// the column width alone, so its own height comes from the card count and a change of width
// moves the cards directly: no layout asks hundreds of cards (and their wrapped text) for their
// sizes. Only the cards in and near the visible part of the enclosing scroll area exist as
// widgets; the others are made as they scroll into view and dropped when they are far away,
// so a library of thousands costs what a screenful does to show, hide and throw away. A panel
// can stand in for the cards (an empty library). UI thread.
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

    // Makes the card at `index` as a child of the grid.
    using CardFactory = std::function<CharacterCard*(CardGrid* grid, int index)>;

    CardGrid(QWidget* parent, int columns);

    // Shows `count` cards, made by `make` as they come into view.
    void set_cards(int count, CardFactory make);
    // Moves the cards into `columns` columns.
    void set_columns(int columns);
    int columns() const { return columns_; }
    int count() const { return count_; }
    // The cards that exist now, in grid order.
    QList<QPointer<CharacterCard>> live_cards() const;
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
    void showEvent(QShowEvent* event) override;

  private:
    int card_width(int width) const;
    int card_height(int card_width) const;
    QRect cell_rect(int index, int width) const;
    void place_all();
    // Makes the cards of the rows near the visible area and drops those far from it.
    void sync_live_cards();
    void watch_scroll_area();
    // Makes, places and shows the card at `index`.
    void make_card(int index);
    QAbstractScrollArea* enclosing_scroll_area() const;

    CardFactory make_;
    int count_ = 0;
    std::map<int, QPointer<CharacterCard>> live_;
    QPointer<QWidget> panel_;
    QMetaObject::Connection scroll_watch_;
    int columns_ = 1;
    // The height of one card at the width it was last asked for (all cards are equal).
    mutable int measured_width_ = -1;
    mutable int measured_height_ = 0;
};

}  // namespace quellor::ui
