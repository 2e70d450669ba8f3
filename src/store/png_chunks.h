#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// PNG streams at the chunk level: the text chunks that carry character cards, and a plain
// encoder for pictures made here. Nothing in a file from elsewhere is trusted: every length is
// checked against the bytes that are there and every chunk's CRC is verified.
namespace quellor::store::png {

inline constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

// A text chunk's keyword and its text (decompressed when the chunk was compressed).
struct TextChunk {
    std::string keyword;
    std::string text;
};

bool has_signature(std::string_view bytes);

// The tEXt, zTXt and iTXt chunks whose keyword `wanted` accepts, in file order. Throws
// StoreError for a damaged stream, and for a wanted chunk or decompressed text over
// `max_text_bytes`.
std::vector<TextChunk> read_text_chunks(std::string_view png,
                                        const std::function<bool(std::string_view)>& wanted,
                                        std::size_t max_text_bytes);

// The same stream without the text chunks whose keyword `drop` accepts, with `add` written as
// tEXt chunks just before IEND. `png` must have passed read_text_chunks; keywords are 1 to 79
// Latin-1 characters and texts hold no NUL.
std::string with_text_chunks(std::string_view png,
                             const std::function<bool(std::string_view)>& drop,
                             const std::vector<TextChunk>& add);

// An 8-bit RGB picture, rows top to bottom, three bytes a pixel.
std::string encode_rgb(std::uint32_t width, std::uint32_t height, std::string_view rgb);

}  // namespace quellor::store::png
