#pragma once

#include <functional>
#include <optional>
#include <string>

#include "chat/history_operations.h"

class QDialog;

namespace quellor::ui {

// Saves an edit; a notice means the edit was refused and the window stays open.
using SaveMessageEdit = std::function<std::optional<chat::UserNotice>(
    const chat::MessageEditRequest& request, const std::string& text, bool regenerate)>;

// Fills `window` with the "Edit Message" editor for one stored message: its text, the warning
// about later messages and the save buttons of its role. UI thread.
void build_message_editor(QDialog* window, const chat::MessageEditRequest& request,
                          SaveMessageEdit save);

}  // namespace quellor::ui
