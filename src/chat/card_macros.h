#pragma once

#include <string>
#include <string_view>

#include "config/json_format.h"

namespace quellor::chat {

using config::Json;

// The names the placeholders of shared character cards stand for.
struct MacroNames {
    std::string character;  // {{char}} and <BOT>
    std::string user;       // {{user}} and <USER>
};

// `text` with every {{char}}, <BOT>, {{user}} and <USER> (in any letter case) replaced by its
// name. Records keep the placeholders; this runs whenever their text is used. Pure, any thread.
std::string apply_card_macros(std::string_view text, const MacroNames& names);

// The name {{user}} stands for: the persona's trimmed name, or "You" without one.
std::string macro_user_name(const Json& persona);
// What the placeholders stand for when `character` speaks to `persona`.
MacroNames card_macro_names(const Json& character, const Json& persona);

// `text` with every {{original}} (in any letter case) replaced by `original`.
std::string replace_original_macro(std::string_view text, std::string_view original);

}  // namespace quellor::chat
