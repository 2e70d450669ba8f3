#pragma once

#include <functional>

#include <QList>
#include <QObject>

class QWidget;

namespace quellor::ui {

// The widgets under `top` that Tab can reach, in reading order: depth first through each
// widget's layout in layout order (so a row reads left to right and a column top to bottom,
// whatever order the widgets were made in), then any children outside a layout.
QList<QWidget*> reading_order(QWidget* top);

// Gives the keyboard focus to the main field or action under `container` (the chat composer, a
// page's "+ New"/"+ Create" action, a search field, a queue), else to its first reachable
// widget in reading order. False when there is nothing to focus.
bool focus_main_widget(QWidget* container);

// Runs `run` once the widgets being built now are on screen: a widget added to a shown layout
// only shows on a later turn of the UI loop, so this waits two turns. Dropped when `context`
// goes first.
void once_built(QWidget* context, std::function<void()> run);

// Tab and Shift+Tab in one window move through reading_order(window), so the order follows
// what is on screen even after parts of a page are rebuilt. Owned by `owner`; UI thread.
class ReadingOrderFocus : public QObject {
  public:
    ReadingOrderFocus(QWidget* window, QObject* owner);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
};

}  // namespace quellor::ui
