#pragma once

class QWidget;

namespace quellor::ui {

// Fills `parent` with a vertical scroll area on `bg` and returns the inner frame (with a
// vertical layout) into which a page puts its content. The inner frame always has the visible
// width, so content wraps and only scrolls vertically.
QWidget* make_scrollable_page(QWidget* parent);

}  // namespace quellor::ui
