// Character card reading: a PNG or JSON card from a stranger either fails with the store's own
// error or maps onto a character that, written as a card of either version and read back, is
// the same character; the picture of a written card reads back unchanged.
//
// Input: the first byte chooses the form. 0 mod 3: the rest is a PNG file as is. 1: the rest is
// a JSON card's text. 2: the rest is JSON text placed Base64-encoded in a valid PNG's `chara`
// chunk (`ccv3` when bit 2 is set), so the mapping is reached past the checksums.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/base64.h"
#include "store/character_card.h"
#include "store/png_chunks.h"
#include "store/store_error.h"
#include "support/fuzz_support.h"

using quellor::config::Json;
using namespace quellor::store;

namespace {

std::string text(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

const std::string& picture() {
    static const std::string png =
        png::encode_rgb(2, 1, std::string("\x10\x20\x30\x40\x50\x60", 6));
    return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<CharacterCard> card;
    try {
        switch (data[0] % 3) {
            case 0:
                card = read_card_png(rest);
                break;
            case 1:
                card = read_card_json(rest);
                break;
            default:
                card = read_card_png(
                    png::with_text_chunks(picture(), [](std::string_view) { return false; },
                                          {{(data[0] & 4) != 0 ? "ccv3" : "chara",
                                            quellor::config::base64_encode(rest)}}));
                break;
        }
    } catch (const StoreError&) {
        return 0;
    }
    FUZZ_CHECK(card->card.is_object(), text(card->card));
    if (!card->portrait.empty()) {
        // The stored picture is the same image without any card in it.
        FUZZ_CHECK(png::read_text_chunks(
                       card->portrait,
                       [](std::string_view k) { return k == "chara" || k == "ccv3"; }, 1u << 30)
                       .empty(),
                   "the portrait still carries a card");
    }

    Json record;
    try {
        record = record_from_card(card->card);
    } catch (const StoreError&) {
        return 0;
    }
    FUZZ_CHECK(record.is_object(), text(record));

    for (const auto version : {CardVersion::V2, CardVersion::V3}) {
        const std::string written = write_card_png(picture(), record, version);
        const CharacterCard back = read_card_png(written);
        FUZZ_CHECK(back.portrait == picture(), "the picture changed on the way");
        const Json again = record_from_card(back.card);
        FUZZ_CHECK(again == record, "first " + text(record) + "\nagain " + text(again));
    }

    // Example dialogue settles after one pass through the text form.
    const Json examples = record.value("example_dialogue", Json::array());
    FUZZ_CHECK(parse_card_examples(format_card_examples(examples)) == examples, text(examples));
    return 0;
}
