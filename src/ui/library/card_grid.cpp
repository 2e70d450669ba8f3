/*
 * Keeps a map from card index to live widget and works out every cell by arithmetic from one
 * measured card. set_cards makes card 0 for that measure, then sync_live_cards compares the
 * visible rows with the map, making what is missing and dropping what is far away. Resizes and
 * column changes go through place_all, which moves the live cards and ends in the same sync;
 * scrolling and showing call the sync directly. Cards are not placed or synced until the grid is
 * wider than 1 pixel.
 */
#include "ui/library/card_grid.h"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QResizeEvent>
#include <QScrollBar>

#include "ui/library/character_card.h"

namespace quellor::ui {

namespace {

// Rows made beyond each edge of the visible area, so scrolling and Tab always find the next
// cards ready; cards further away than twice that are dropped.
constexpr int kRowsAhead = 2;

}  // namespace

CardGrid::CardGrid(QWidget* parent, int columns) : QWidget(parent), columns_(std::max(1, columns)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Whole pixels: at width 1200 with 4 columns, 1200 - 56 - 36 leaves 1108, so a card is 277 wide. A
// remainder of the division stays as extra space on the right.
int CardGrid::card_width(int width) const {
    const int inner = width - 2 * kMarginX - kSpacingX * (columns_ - 1);
    return std::max(1, inner / columns_);
}

// Asks the first live card for its height and remembers the answer for that one width. With
// nothing remembered and no live card the result is 0, which is not stored, so a later call
// measures again.
int CardGrid::card_height(int width_of_card) const {
    if (width_of_card == measured_width_) {
        return measured_height_;
    }
    for (const auto& [index, card] : live_) {
        if (card) {
            measured_width_ = width_of_card;
            measured_height_ = card->height_for_width(width_of_card);
            return measured_height_;
        }
    }
    return 0;
}

QRect CardGrid::cell_rect(int index, int width) const {
    const int w = card_width(width);
    const int h = card_height(w);
    const int row = index / columns_;
    const int column = index % columns_;
    return {kMarginX + column * (w + kSpacingX), kMarginTop + row * (h + kSpacingY), w, h};
}

int CardGrid::heightForWidth(int width) const {
    if (panel_) {
        const int inner = std::max(1, width - 2 * kMarginX);
        const int panel_height = panel_->hasHeightForWidth() ? panel_->heightForWidth(inner)
                                                             : panel_->sizeHint().height();
        return kMarginTop + panel_height + kMarginBottom;
    }
    if (count_ == 0) {
        return kMarginTop + kMarginBottom;
    }
    // Rounds up so that a part-filled last row counts: 9 cards in 4 columns give (9 + 3) / 4 = 3
    // rows.
    const int rows = (count_ + columns_ - 1) / columns_;
    const int h = card_height(card_width(width));
    return kMarginTop + rows * h + (rows - 1) * kSpacingY + kMarginBottom;
}

QSize CardGrid::sizeHint() const {
    const int w = width() > 1 ? width() : 1200;
    return {0, heightForWidth(w)};
}

QSize CardGrid::minimumSizeHint() const {
    return {0, 0};
}

void CardGrid::make_card(int index) {
    CharacterCard* card = make_(this, index);
    if (card == nullptr) {
        return;
    }
    // Stored before it is placed, because cell_rect may need this very card to measure the height.
    live_[index] = card;
    if (width() > 1) {
        card->setGeometry(cell_rect(index, width()));
    }
    card->show();
}

QAbstractScrollArea* CardGrid::enclosing_scroll_area() const {
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
            return area;
        }
    }
    return nullptr;
}

void CardGrid::set_cards(int count, CardFactory make) {
    for (auto& [index, card] : live_) {
        delete card.data();
    }
    live_.clear();
    make_ = std::move(make);
    count_ = std::max(0, count);
    // Card widths are at least 1, so -1 matches none of them and the new cards are measured
    // afresh.
    measured_width_ = -1;
    if (count_ > 0) {
        make_card(0);  // the measure of every card, and the first one on screen anyway
    }
    watch_scroll_area();
    updateGeometry();
    sync_live_cards();
}

void CardGrid::set_columns(int columns) {
    columns = std::max(1, columns);
    if (columns == columns_) {
        return;
    }
    columns_ = columns;
    place_all();
    updateGeometry();
}

QList<QPointer<CharacterCard>> CardGrid::live_cards() const {
    QList<QPointer<CharacterCard>> out;
    for (const auto& [index, card] : live_) {
        if (card) {
            out.append(card);
        }
    }
    return out;
}

QPoint CardGrid::cell_of(const QWidget* card) const {
    for (const auto& [index, live] : live_) {
        if (live == card) {
            return {index % columns_, index / columns_};
        }
    }
    return {-1, -1};
}

void CardGrid::set_panel(QWidget* panel) {
    panel_ = panel;
    panel->setParent(this);
    place_all();
    panel->show();
    updateGeometry();
}

void CardGrid::place_all() {
    if (width() <= 1) {
        return;
    }
    if (panel_) {
        const int inner = width() - 2 * kMarginX;
        panel_->setGeometry(kMarginX, kMarginTop, inner, height() - kMarginTop - kMarginBottom);
    }
    for (const auto& [index, card] : live_) {
        if (card) {
            card->setGeometry(cell_rect(index, width()));
        }
    }
    sync_live_cards();
}

void CardGrid::watch_scroll_area() {
    // Both set_cards and showEvent come here, since the grid may have no scroll area above it at
    // first; the stored connection prevents a second one.
    if (scroll_watch_) {
        return;
    }
    if (QAbstractScrollArea* area = enclosing_scroll_area()) {
        scroll_watch_ = connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
                                [this] { sync_live_cards(); });
    }
}

void CardGrid::sync_live_cards() {
    if (count_ == 0 || !make_ || width() <= 1) {
        return;
    }
    const int h = card_height(card_width(width()));
    if (h <= 0) {
        return;
    }
    // The visible part of the grid: the enclosing scroll area's viewport, else the window.
    const QAbstractScrollArea* area = enclosing_scroll_area();
    const QWidget* frame = area != nullptr ? area->viewport() : window();
    // The frame's top edge in grid coordinates: it grows as the page scrolls down and is negative
    // while the grid starts below the frame's top.
    const int visible_top = mapFrom(frame, QPoint(0, 0)).y();
    const int visible_bottom = visible_top + frame->height() - 1;
    const int pitch = h + kSpacingY;
    const int rows = (count_ + columns_ - 1) / columns_;
    // With a pitch of 514 and y 1000 to 1799 visible, (1000 - 11) / 514 = 1, less 2, clamps to row
    // 0, and (1799 - 11) / 514 = 3, plus 2, gives row 5. The upper limit here is rows, not rows -
    // 1, so a grid scrolled far past gets first > last and makes no cards.
    const int first_row = std::clamp((visible_top - kMarginTop) / pitch - kRowsAhead, 0, rows);
    const int last_row =
        std::clamp((visible_bottom - kMarginTop) / pitch + kRowsAhead, 0, rows - 1);
    const int first = first_row * columns_;
    const int last = std::min(count_ - 1, (last_row + 1) * columns_ - 1);
    // Far-away cards go; the focused one stays wherever it is.
    const int keep_from = std::max(0, first - kRowsAhead * columns_);
    // In 4 columns with last at 23, cards up to 23 + 8 = 31 are kept, so small scrolls back and
    // forth do not drop and remake the same row.
    const int keep_to = last + kRowsAhead * columns_;
    const QWidget* focused = QApplication::focusWidget();
    for (auto it = live_.begin(); it != live_.end();) {
        CharacterCard* card = it->second.data();
        const bool far = it->first < keep_from || it->first > keep_to;
        const bool has_focus = card != nullptr && focused != nullptr &&
                               (card == focused || card->isAncestorOf(focused));
        // Entries whose widget was destroyed elsewhere are cleared too, so the loop below can make
        // them again.
        if (card == nullptr || (far && !has_focus)) {
            if (card != nullptr) {
                // Hidden now because deleteLater waits for the event loop, while the map entry
                // goes at once.
                card->hide();
                card->deleteLater();
            }
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    for (int index = first; index <= last; ++index) {
        if (live_.count(index) == 0) {
            make_card(index);
        }
    }
}

void CardGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_all();
}

void CardGrid::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watch_scroll_area();
    sync_live_cards();
}

}  // namespace quellor::ui
