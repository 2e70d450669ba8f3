#pragma once

class QObject;

namespace quellor::ui {

// Registers, once, how assistive technologies see the custom-painted pressable widgets
// (RoundedButton, ClickableFrame): as push buttons with a name, an enabled state and a press
// action. UI thread.
void install_button_accessibility();

}  // namespace quellor::ui
