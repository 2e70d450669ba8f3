#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/json_format.h"
#include "store/character_store.h"

// Character cards, the community's exchange format (V1, V2 and V3 as JSON, inside PNG images,
// and V3 CHARX archives), and how a card maps onto a CharacterRecord and back. Pure functions
// of their input, safe on any thread.
namespace quellor::store {

enum class CardVersion { V2, V3 };

// A card as read from a file: the card object and, when the file carries one, its picture.
struct CharacterCard {
    config::Json card;
    std::string portrait;            // image bytes; empty when the file has none
    std::string portrait_extension;  // ".png", ".jpg", ...
};

// The record key holding what a card carries that the record has no key of its own for (the
// card's other data fields and its extensions), so an export gives them back.
inline constexpr std::string_view CARD_EXTRAS_KEY = "character_card";
// The key in the card's `extensions` under which an export keeps the whole definition.
inline constexpr std::string_view CARD_EXTENSION_KEY = "quellor";

// Readers of the three containers. Each throws StoreError with a text for the user.
CharacterCard read_card_json(std::string_view text);
CharacterCard read_card_png(std::string_view bytes);
CharacterCard read_charx(const std::filesystem::path& path);
// Whether a ZIP archive is a CHARX card (card.json and no character.json). An archive that
// fails the checks is no CHARX, unless its name ends in ".charx": then the refusal is thrown.
bool is_charx(const std::filesystem::path& path);

// The character a card describes, without `id`, times or a portrait. Throws StoreError for a
// card whose fields have the wrong types.
CharacterRecord record_from_card(const config::Json& card);
// The card of a character: the fields other apps read, with the full definition kept in
// `extensions`, so reading it back gives the same character.
config::Json card_from_record(const CharacterRecord& record, CardVersion version);

// Example dialogue in the card's text form ("<START>", "{{user}}: ", "{{char}}: ") and back.
config::Json parse_card_examples(std::string_view text);
std::string format_card_examples(const config::Json& examples);

// A PNG card: `portrait` (a PNG stream) carrying `card` in the chunk its version reads; a V3
// card also carries its V2 form for older readers. Throws StoreError for a damaged portrait.
std::string write_card_png(std::string_view portrait, const CharacterRecord& record,
                           CardVersion version);
// A plain picture for a card whose character has no PNG portrait.
std::string placeholder_portrait(const CharacterRecord& record);

}  // namespace quellor::store
