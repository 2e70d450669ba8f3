#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "config/json_format.h"

namespace quellor::config {

// Optional stored fields, read null-safely. Files and replies may hold any key as missing, null
// or of another type than expected (a hand edit, an older or newer version): each of these gives
// the fallback, and none throws, unlike Json::value.
template <typename T>
T field_or(const Json& object, std::string_view key, T fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto it = object.find(std::string(key));
    if (it == object.end()) {
        return fallback;
    }
    const Json& value = *it;
    bool fits = false;
    if constexpr (std::is_same_v<T, std::string>) {
        fits = value.is_string();
    } else if constexpr (std::is_same_v<T, bool>) {
        fits = value.is_boolean();
    } else if constexpr (std::is_integral_v<T>) {
        fits = value.is_number_integer();
    } else if constexpr (std::is_floating_point_v<T>) {
        fits = value.is_number();
    } else {
        static_assert(std::is_same_v<T, Json>, "text, a flag, a number or a JSON value");
        fits = value.type() == fallback.type();  // an object for an object, a list for a list
    }
    return fits ? value.get<T>() : fallback;
}

// Text fields, the common case; a literal fallback stays text.
inline std::string field_or(const Json& object, std::string_view key, const char* fallback) {
    return field_or<std::string>(object, key, std::string(fallback));
}

}  // namespace quellor::config
