#pragma once

#include <string>
#include <string_view>

namespace quellor::config {

// Small text rules shared by every layer. All strings are UTF-8.
// Removes white space of any script from both ends (the Unicode White_Space set plus the ASCII
// information separators), as a user expects of "blank" text.
std::string trim(std::string_view text);
// Whether a code point counts as white space for trimming and splitting.
bool is_unicode_space(char32_t code_point);
std::string ascii_lower(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Replaces every literal occurrence of `needle`, compared without regard to ASCII letter case.
std::string replace_all_ignore_case(std::string_view text, std::string_view needle,
                                    std::string_view replacement);
// Unicode-aware lower-casing (any script), used for sorting and folder names.
std::string unicode_lower(std::string_view text);
// Unicode case folding (any script), for comparing names without regard to letter case.
std::string unicode_casefold(std::string_view text);
// The first `max_chars` code points of UTF-8 text (cut on character boundaries).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace quellor::config
