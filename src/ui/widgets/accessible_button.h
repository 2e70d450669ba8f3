#pragma once

class QObject;
class QString;
class QWidget;

namespace quellor::ui {

// Registers, once, how assistive technologies see the custom-painted pressable widgets
// (RoundedButton, ClickableFrame): as push buttons with a name, an enabled state and a press
// action. UI thread.
void install_button_accessibility();

// Marks a pressable widget as selectable and tells assistive technologies whether it is the
// selected one (the current page's item in the sidebar).
void set_accessible_selected(QWidget* widget, bool selected);

// Makes a clickable frame read as one element, "<caption>: <its labels' text>", with the text in
// lower case (status words are drawn in capitals) and the labels kept out of the tree.
void set_accessible_caption(QWidget* frame, const QString& caption);

}  // namespace quellor::ui
