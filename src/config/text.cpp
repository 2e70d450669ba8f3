#include "config/text.h"

#include <array>
#include <optional>
#include <utility>

namespace quellor::config {

namespace {
char lower_char(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The Unicode White_Space property; the set has stayed fixed since Unicode 6.3, and a table
// keeps trimming free of a Unicode library on every system.
constexpr std::array<std::pair<char32_t, char32_t>, 10> kWhiteSpace = {{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

// The code point of one whole, well-formed UTF-8 sequence; none for anything else.
std::optional<char32_t> decode_one(std::string_view sequence) {
    if (sequence.empty() ||
        sequence_length(static_cast<unsigned char>(sequence[0])) != sequence.size() ||
        !is_valid_utf8(sequence)) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) {
        return lead;
    }
    char32_t cp = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    }
    return cp;
}
}  // namespace

bool is_unicode_space(char32_t code_point) {
    for (const auto& [first, last] : kWhiteSpace) {
        if (code_point >= first && code_point <= last) {
            return true;
        }
    }
    return code_point >= 0x1C && code_point <= 0x1F;
}

std::string trim(std::string_view text) {
    // Stops at the first character that is not white space, and at any invalid byte, which is
    // kept as it is.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
        const auto cp = length == 0 ? std::nullopt : decode_one(text.substr(begin, length));
        if (!cp || !is_unicode_space(*cp)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto cp = decode_one(text.substr(start, end - start));
        if (!cp || !is_unicode_space(*cp)) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower_char(c);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(extra) >= text.size()) {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool overlong =
            (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::string replace_all_ignore_case(std::string_view text, std::string_view needle,
                                    std::string_view replacement) {
    if (needle.empty()) {
        return std::string(text);
    }
    const std::string haystack = ascii_lower(text);
    const std::string lowered_needle = ascii_lower(needle);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = haystack.find(lowered_needle, pos);
        if (hit == std::string::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        pos = hit + needle.size();
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t end = 0;
    std::size_t count = 0;
    while (end < text.size() && count < max_chars) {
        ++end;
        // Continuation bytes belong to the character already counted.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        ++count;
    }
    return std::string(text.substr(0, end));
}

}  // namespace quellor::config
