/*
 * Converts between bytes and Base64 text by regrouping three 8-bit bytes as four 6-bit positions
 * in an alphabet. The two alphabets differ in their last two characters, so encoder and decoder
 * must be given the same `url_safe` flag. The decoder works group by group and gives up with no
 * partial result at the first character it cannot accept.
 */
#include "config/base64.h"

#include <array>
#include <cstdint>

namespace quellor::config {

namespace {
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The position in the alphabet is the 6-bit value. "=" is in neither alphabet, so misplaced
// padding yields -1 like any foreign character.
int sextet(char c, std::string_view alphabet) {
    const auto pos = alphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}
}  // namespace

std::string base64_encode(std::string_view bytes, bool url_safe) {
    const std::string_view alphabet = url_safe ? kUrlSafe : kStandard;
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the unsigned casts, bytes from 0x80 up could be sign-extended and spill ones
        // into their neighbours' bits.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One leftover byte gives two characters and two give three, with "=" filling the group:
        // "M" becomes "TQ==" and "Ma" becomes "TWE=".
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
    const std::string_view alphabet = url_safe ? kUrlSafe : kStandard;
    // Empty text passes this test and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is taken only in the last two places of the final group. In "A===" the
            // second character therefore reaches sextet and the text is refused.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) {
                return std::nullopt;  // data after padding
            }
            v[k] = sextet(c, alphabet);
            if (v[k] < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Each padding character drops one of the three bytes in n, so "TWE=" yields two and
        // "TQ==" one.
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (padding < 2) {
            out.push_back(static_cast<char>((n >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(n & 0xFF));
        }
    }
    return out;
}

}  // namespace quellor::config
