#include "store/png_chunks.h"

#include <limits>

#include <zlib.h>

#include "store/store_error.h"

namespace quellor::store::png {

namespace {
constexpr const char* kDamaged = "The PNG image is damaged.";
constexpr const char* kTooLarge = "The PNG image carries text too large to read.";
// The largest chunk PNG allows.
constexpr std::uint32_t kMaxChunkLength = 0x7fffffffu;

std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

void append_be32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint32_t crc_of(std::string_view type_and_data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < type_and_data.size()) {
        const auto step = static_cast<uInt>(
            std::min<std::size_t>(type_and_data.size() - done, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(type_and_data.data() + done), step);
        done += step;
    }
    return static_cast<std::uint32_t>(crc);
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body;
    body.reserve(type.size() + data.size());
    body.append(type);
    body.append(data);
    out.append(body);
    append_be32(out, crc_of(body));
}

struct Chunk {
    std::string_view type;
    std::string_view data;
    std::string_view whole;  // length, type, data and CRC
};

// Walks the chunks from the signature to IEND, checking lengths and CRCs.
template <typename Visit>
void walk(std::string_view png, Visit&& visit) {
    if (!has_signature(png)) {
        throw StoreError(kDamaged);
    }
    std::size_t at = SIGNATURE.size();
    bool first = true;
    while (true) {
        if (png.size() - at < 12) {
            throw StoreError(kDamaged);  // cut short before IEND
        }
        const std::uint32_t length = read_be32(png, at);
        if (length > kMaxChunkLength || length > png.size() - at - 12) {
            throw StoreError(kDamaged);
        }
        const std::string_view type = png.substr(at + 4, 4);
        for (const char c : type) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                throw StoreError(kDamaged);
            }
        }
        if (first != (type == "IHDR")) {
            throw StoreError(kDamaged);
        }
        first = false;
        if (crc_of(png.substr(at + 4, 4 + length)) != read_be32(png, at + 8 + length)) {
            throw StoreError(kDamaged);
        }
        const Chunk chunk{type, png.substr(at + 8, length), png.substr(at, 12 + length)};
        visit(chunk);
        at += 12 + length;
        if (type == "IEND") {
            return;
        }
    }
}

// Inflates a zlib stream, refusing more than `limit` bytes of output.
std::string inflate_limited(std::string_view data, std::size_t limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw StoreError(kDamaged);
    }
    std::string out;
    std::string buffer(64 * 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            throw StoreError(kDamaged);
        }
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (out.size() > limit) {
            inflateEnd(&stream);
            throw StoreError(kTooLarge);
        }
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw StoreError(kDamaged);  // the stream ends before its end marker
        }
    }
    inflateEnd(&stream);
    return out;
}

bool is_text_type(std::string_view type) {
    return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

std::string_view keyword_of(std::string_view data) {
    const auto end = data.find('\0');
    return end == std::string_view::npos ? std::string_view() : data.substr(0, end);
}
}  // namespace

bool has_signature(std::string_view bytes) {
    return bytes.starts_with(SIGNATURE);
}

std::vector<TextChunk> read_text_chunks(std::string_view png,
                                        const std::function<bool(std::string_view)>& wanted,
                                        std::size_t max_text_bytes) {
    std::vector<TextChunk> found;
    walk(png, [&](const Chunk& chunk) {
        if (!is_text_type(chunk.type)) {
            return;
        }
        const std::string_view keyword = keyword_of(chunk.data);
        if (keyword.empty() || keyword.size() > 79 || !wanted(keyword)) {
            return;
        }
        if (chunk.data.size() > max_text_bytes + 80) {
            throw StoreError(kTooLarge);
        }
        std::string_view rest = chunk.data.substr(keyword.size() + 1);
        if (chunk.type == "tEXt") {
            found.push_back({std::string(keyword), std::string(rest)});
        } else if (chunk.type == "zTXt") {
            if (rest.empty() || rest[0] != 0) {
                throw StoreError(kDamaged);
            }
            found.push_back(
                {std::string(keyword), inflate_limited(rest.substr(1), max_text_bytes)});
        } else {
            // iTXt: compression flag, method, language tag, translated keyword, text.
            if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) > 1 || rest[1] != 0) {
                throw StoreError(kDamaged);
            }
            const bool compressed = rest[0] == 1;
            rest.remove_prefix(2);
            for (int field = 0; field < 2; ++field) {
                const auto end = rest.find('\0');
                if (end == std::string_view::npos) {
                    throw StoreError(kDamaged);
                }
                rest.remove_prefix(end + 1);
            }
            found.push_back({std::string(keyword), compressed
                                                       ? inflate_limited(rest, max_text_bytes)
                                                       : std::string(rest)});
        }
    });
    return found;
}

std::string with_text_chunks(std::string_view png,
                             const std::function<bool(std::string_view)>& drop,
                             const std::vector<TextChunk>& add) {
    std::string out(SIGNATURE);
    out.reserve(png.size());
    walk(png, [&](const Chunk& chunk) {
        if (is_text_type(chunk.type) && drop(keyword_of(chunk.data))) {
            return;
        }
        if (chunk.type == "IEND") {
            for (const auto& text : add) {
                std::string data = text.keyword;
                data.push_back('\0');
                data.append(text.text);
                append_chunk(out, "tEXt", data);
            }
        }
        out.append(chunk.whole);
    });
    return out;
}

std::string encode_rgb(std::uint32_t width, std::uint32_t height, std::string_view rgb) {
    std::string ihdr;
    append_be32(ihdr, width);
    append_be32(ihdr, height);
    ihdr.append(std::string_view("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB, no interlace

    const std::size_t row = static_cast<std::size_t>(width) * 3;
    std::string raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // filter: none
        raw.append(rgb.substr(static_cast<std::size_t>(y) * row, row));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw StoreError("Could not make the card's picture.");
    }
    packed.resize(packed_size);

    std::string out(SIGNATURE);
    append_chunk(out, "IHDR", ihdr);
    append_chunk(out, "IDAT", packed);
    append_chunk(out, "IEND", "");
    return out;
}

}  // namespace quellor::store::png
