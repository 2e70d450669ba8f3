#include "config/text.h"

#include <unicode/unistr.h>

namespace quellor::config {

// Kept apart from text.cpp: the text rules that need ICU's case tables.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower();
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string unicode_casefold(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace quellor::config
