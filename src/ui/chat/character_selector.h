#pragma once

#include <functional>
#include <string>

#include "config/json_format.h"
#include "store/character_store.h"

class QDialog;

namespace quellor::ui {

// Fills `window` with the "Choose a Character" grid: one card per character of the store, the
// current one outlined. A click on a card calls `choose` with that character. UI thread.
void build_character_selector(QDialog* window, const store::CharacterStore& characters,
                              const std::string& current_character_id,
                              std::function<void(const config::Json& character)> choose);

}  // namespace quellor::ui
