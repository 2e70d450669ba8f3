#include "chat/card_macros.h"

#include <array>
#include <utility>

#include "chat/record_text.h"
#include "config/text.h"

namespace quellor::chat {

namespace {
bool starts_with_ignore_case(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() &&
           config::ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}
}  // namespace

std::string apply_card_macros(std::string_view text, const MacroNames& names) {
    const std::array<std::pair<std::string_view, const std::string*>, 4> macros{{
        {"{{char}}", &names.character},
        {"<bot>", &names.character},
        {"{{user}}", &names.user},
        {"<user>", &names.user},
    }};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        bool replaced = false;
        if (c == '{' || c == '<') {
            for (const auto& [macro, name] : macros) {
                if (starts_with_ignore_case(text.substr(i), macro)) {
                    out += *name;
                    i += macro.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

std::string macro_user_name(const Json& persona) {
    const std::string name = config::trim(value_text(record_field(persona, "name")));
    return name.empty() ? "You" : name;
}

MacroNames card_macro_names(const Json& character, const Json& persona) {
    return {present_field_or(character, "name", "Character"), macro_user_name(persona)};
}

std::string replace_original_macro(std::string_view text, std::string_view original) {
    constexpr std::string_view kOriginal = "{{original}}";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{' && starts_with_ignore_case(text.substr(i), kOriginal)) {
            out += original;
            i += kOriginal.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

}  // namespace quellor::chat
