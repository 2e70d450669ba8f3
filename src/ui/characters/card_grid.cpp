#include "ui/characters/card_grid.h"

#include <algorithm>

#include <QResizeEvent>

#include "ui/characters/character_card.h"

namespace quellor::ui {

CardGrid::CardGrid(QWidget* parent, int columns) : QWidget(parent), columns_(std::max(1, columns)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CardGrid::card_width(int width) const {
    const int inner = width - 2 * kMarginX - kSpacingX * (columns_ - 1);
    return std::max(1, inner / columns_);
}

int CardGrid::card_height(int width_of_card) const {
    for (const QPointer<CharacterCard>& card : cards_) {
        if (card) {
            return card->height_for_width(width_of_card);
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
    if (cards_.empty()) {
        return kMarginTop + kMarginBottom;
    }
    const int rows = (count() + columns_ - 1) / columns_;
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

void CardGrid::append(CharacterCard* card) {
    const int index = count();
    cards_.emplace_back(card);
    if (width() > 1) {
        card->setGeometry(cell_rect(index, width()));
    }
    card->show();
    updateGeometry();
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

QPoint CardGrid::cell_of(const QWidget* card) const {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i] == card) {
            const int index = static_cast<int>(i);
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
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        if (cards_[i]) {
            cards_[i]->setGeometry(cell_rect(static_cast<int>(i), width()));
        }
    }
}

void CardGrid::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_all();
}

}  // namespace quellor::ui
