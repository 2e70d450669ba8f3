#pragma once

// Command-line reading shared by the development tools (fake engine, development service).
#include <exception>
#include <string>

#include "config/environment.h"

namespace quellor::tools {

// Whole-text decimal number within [min, max] into `out`; false leaves `out` unchanged.
inline bool parse_int(const std::string& text, int min, int max, int& out) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != text.size() || value < min || value > max) {
            return false;
        }
        out = static_cast<int>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The variable's value, empty when it is not set.
inline std::string env(const char* name) {
    return config::env_value(name).value_or(std::string());
}

}  // namespace quellor::tools
