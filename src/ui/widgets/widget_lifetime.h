#pragma once

class QLayout;
class QWidget;

namespace quellor::ui {

// Takes a widget off the screen at once and deletes it when the UI loop is next idle, so a
// button may replace the screen that holds it from inside its own click.
void discard_widget(QWidget* widget);
// Discards every child widget of `container` and empties its layout (spacings and stretches too).
void clear_children(QWidget* container);

}  // namespace quellor::ui
