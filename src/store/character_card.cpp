#include "store/character_card.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/base64.h"
#include "config/text.h"
#include "store/png_chunks.h"
#include "store/record_folders.h"
#include "store/store_error.h"
#include "store/zip_reading.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;

namespace {
constexpr const char* kNotACard = "This file is not a character card Quellor can read.";
constexpr const char* kTooLarge = "This character card is too large to import.";
constexpr const char* kNotUtf8 = "This character card is not UTF-8 text.";
constexpr const char* kBadJson = "This character card is not valid JSON.";
constexpr const char* kNotAnObject = "This character card does not describe a character.";
constexpr const char* kNoCardInPng = "This PNG image does not carry a character card.";
constexpr const char* kBadBase64 =
    "The character card in this image is damaged: its data is "
    "not valid Base64.";
constexpr const char* kUnsafeName = "This character card contains a file name that is not allowed.";
constexpr const char* kNoCardJson = "This CHARX archive does not contain card.json.";

// Cards come from strangers: a real one is kilobytes of text, a lorebook at most a few
// megabytes, a CHARX a portrait and a few dozen expression pictures.
constexpr std::size_t kMaxCardTextBytes = 32ull * 1024 * 1024;
constexpr std::uint64_t kMaxPortraitBytes = 48ull * 1024 * 1024;
const zip_reading::Rules kCharxRules{
    256ull * 1024 * 1024, 4096,      8ull * 1024 * 1024, 1024ull * 1024 * 1024,
    "character card",     kNotACard, kTooLarge,          kUnsafeName};

// Data fields the record holds under keys of its own.
constexpr std::array<std::string_view, 9> kMappedFields{
    "name",        "description",         "personality", "scenario",     "first_mes",
    "mes_example", "alternate_greetings", "tags",        "creator_notes"};

// Record keys that describe this computer's copy rather than the character.
constexpr std::array<std::string_view, 10> kLocalKeys{
    "id",         "_folder",    "avatar",         "portrait",        "created_at",
    "updated_at", "publishing", "discover_stats", "discover_source", "review_source"};

// How the record's longer texts read inside the card's one description.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDescriptionSections{{
    {"background", "Background"},
    {"speech_style", "Speech style"},
    {"relationship_to_user", "Relationship to {{user}}"},
    {"behavior_rules", "Rules"},
}};

bool is_card_keyword(std::string_view keyword) {
    const std::string lower = config::ascii_lower(keyword);
    return lower == "chara" || lower == "ccv3";
}

// Card keywords and the chunks V3 writers use for pictures of their own.
bool is_card_chunk(std::string_view keyword) {
    return is_card_keyword(keyword) || keyword.starts_with("chara-ext-asset_");
}

const Json& card_data(const Json& card) {
    return card.contains("spec") ? card["data"] : card;
}

std::string field_error(std::string_view key, std::string_view what) {
    return "This character card is damaged: \"" + std::string(key) + "\" is not " +
           std::string(what) + ".";
}

// A text field of the card; missing and null read as empty.
std::string card_text(const Json& data, std::string_view key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw StoreError(field_error(key, "text"));
    }
    return it->get<std::string>();
}

std::vector<std::string> card_list(const Json& data, std::string_view key) {
    const auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        return {};
    }
    if (!it->is_array() ||
        !std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) {
        throw StoreError(field_error(key, "a list of texts"));
    }
    return it->get<std::vector<std::string>>();
}

// A record value as one text: lists joined by `separator`, other kinds empty.
std::string joined_text(const Json& value, std::string_view separator) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    std::string out;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string()) {
                if (!out.empty()) {
                    out += separator;
                }
                out += item.get<std::string>();
            }
        }
    }
    return out;
}

Json record_value(const CharacterRecord& record, std::string_view key) {
    const auto it = record.find(key);
    return it == record.end() ? Json() : *it;
}

std::vector<Json> scenario_objects(const CharacterRecord& record) {
    std::vector<Json> out;
    const Json scenarios = record_value(record, "scenarios");
    if (scenarios.is_array()) {
        for (const auto& item : scenarios) {
            if (item.is_object()) {
                out.push_back(item);
            }
        }
    }
    return out;
}

Json tag_list(const Json& tags) {
    Json out = Json::array();
    if (tags.is_array()) {
        for (const auto& tag : tags) {
            if (tag.is_string()) {
                out.push_back(tag);
            }
        }
    } else if (tags.is_string()) {
        const std::string text = tags.get<std::string>();
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find_first_of(",;", start), text.size());
            const std::string tag = config::trim(text.substr(start, end - start));
            if (!tag.empty()) {
                out.push_back(tag);
            }
            start = end + 1;
        }
    }
    return out;
}

std::string description_of(const CharacterRecord& record) {
    std::string text = rf::text_value(record, "summary");
    if (text.empty()) {
        text = rf::text_value(record, "description");
    }
    for (const auto& [key, label] : kDescriptionSections) {
        const std::string section = joined_text(record_value(record, key), "\n");
        if (section.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += "\n\n";
        }
        text += std::string(label) + ":\n" + section;
    }
    return text;
}

Json extras_of(const CharacterRecord& record) {
    const Json extras = record_value(record, CARD_EXTRAS_KEY);
    return extras.is_object() ? extras : Json::object();
}

// The card fields that come from the record's own keys, in the order of kMappedFields.
Json mapped_fields(const CharacterRecord& record) {
    const std::vector<Json> scenarios = scenario_objects(record);
    Json greetings = Json::array();
    for (std::size_t i = 1; i < scenarios.size(); ++i) {
        greetings.push_back(rf::text_value(scenarios[i], "opening_message"));
    }
    const Json extras = extras_of(record);
    const Json examples = record_value(record, "example_dialogue");
    std::string mes_example;
    if (const auto raw = extras.find("mes_example");
        raw != extras.end() && raw->is_string() &&
        parse_card_examples(raw->get<std::string>()) ==
            (examples.is_null() ? Json::array() : examples)) {
        mes_example = raw->get<std::string>();  // as the card had it, while still the same
    } else {
        mes_example = format_card_examples(examples);
    }
    Json fields = Json::object();
    fields["name"] = rf::text_value(record, "name");
    fields["description"] = description_of(record);
    fields["personality"] = joined_text(record_value(record, "personality"), ", ");
    fields["scenario"] = scenarios.empty() ? "" : rf::text_value(scenarios[0], "setup");
    fields["first_mes"] = scenarios.empty() ? rf::text_value(record, "opening_message")
                                            : rf::text_value(scenarios[0], "opening_message");
    fields["mes_example"] = mes_example;
    fields["alternate_greetings"] = greetings;
    fields["tags"] = tag_list(record_value(record, "tags"));
    fields["creator_notes"] = rf::text_value(record, "creator_notes");
    return fields;
}

// The definition an export keeps in its extensions: everything but this computer's
// bookkeeping. The extras stay in the card's own fields; their place is kept.
Json definition_of(const CharacterRecord& record) {
    Json out = Json::object();
    for (const auto& [key, value] : record.items()) {
        if (std::find(kLocalKeys.begin(), kLocalKeys.end(), key) != kLocalKeys.end()) {
            continue;
        }
        out[key] = key == CARD_EXTRAS_KEY ? Json::object() : value;
    }
    return out;
}

// The value an export writes for a card field the character has nothing for.
bool is_export_default(std::string_view key, const Json& value) {
    if (key == "system_prompt" || key == "post_history_instructions" || key == "creator" ||
        key == "character_version") {
        return value == "";
    }
    if (key == "group_only_greetings") {
        return value == Json::array();
    }
    return key == "extensions" && value == Json::object();
}

bool is_embedded_uri(std::string_view uri) {
    return uri.starts_with("embeded://") || uri.starts_with("embedded://") ||
           uri.starts_with("__asset:");
}

// The assets that name no file packed with the card (those are not kept).
Json without_packed_assets(const Json& assets) {
    Json kept = Json::array();
    for (const auto& asset : assets) {
        if (!(asset.is_object() && is_embedded_uri(rf::text_value(asset, "uri")))) {
            kept.push_back(asset);
        }
    }
    return kept;
}

// The fields of the unversioned card besides its name.
constexpr std::array<std::string_view, 5> kV1Fields{"description", "personality", "scenario",
                                                    "first_mes", "mes_example"};

// The older flat form ("char_name", "char_persona", ...) under the unversioned card's keys; the
// card's other keys follow unchanged.
Json from_flat_card(const Json& flat) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFlatFields{{
        {"char_name", "name"},
        {"char_persona", "description"},
        {"world_scenario", "scenario"},
        {"char_greeting", "first_mes"},
        {"example_dialogue", "mes_example"},
    }};
    Json card = Json::object();
    for (const auto& [flat_key, key] : kFlatFields) {
        const auto it = flat.find(flat_key);
        if (it == flat.end() || it->is_null()) {
            continue;
        }
        if (!it->is_string()) {
            throw StoreError(field_error(flat_key, "text"));
        }
        card[key] = *it;
    }
    for (const auto& item : flat.items()) {
        const std::string& key = item.key();
        const bool renamed = std::any_of(kFlatFields.begin(), kFlatFields.end(),
                                         [&](const auto& field) { return field.first == key; });
        if (!renamed && !card.contains(key)) {
            card[key] = item.value();
        }
    }
    return card;
}

// Strict Base64 after trimming the white space some writers leave around it.
std::string decode_card_base64(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string_view core =
        first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
    const auto decoded = config::base64_decode(core);
    if (!decoded || core.empty()) {
        throw StoreError(kBadBase64);
    }
    return *decoded;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           config::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string rtrim(std::string text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The fields the strict V2 and V3 schemas require of a lorebook and of each of its entries,
// with the value their absence reads as. Cards written by hand often leave them out.
using RequiredFields = std::vector<std::pair<std::string_view, Json>>;

const RequiredFields& required_book_fields() {
    static const RequiredFields fields{{"extensions", Json::object()}, {"entries", Json::array()}};
    return fields;
}

const RequiredFields& required_entry_fields(CardVersion version) {
    static const RequiredFields v2{{"keys", Json::array()},
                                   {"content", ""},
                                   {"extensions", Json::object()},
                                   {"enabled", true},
                                   {"insertion_order", 0}};
    static const RequiredFields v3 = [] {
        RequiredFields fields = v2;
        fields.emplace_back("use_regex", false);
        return fields;
    }();
    return version == CardVersion::V3 ? v3 : v2;
}

// Adds the missing `fields` to `object`; returns the names added.
Json fill_required(Json& object, const RequiredFields& fields) {
    Json added = Json::array();
    for (const auto& [key, value] : fields) {
        if (!object.contains(key)) {
            object[key] = value;
            added.push_back(key);
        }
    }
    return added;
}

// Removes the `added` fields that still hold the value an export filled in.
void remove_filled(Json& object, const Json& added, const RequiredFields& fields) {
    if (!object.is_object() || !added.is_array()) {
        return;
    }
    for (const auto& [key, value] : fields) {
        if (std::find(added.begin(), added.end(), Json(key)) != added.end()) {
            if (const auto it = object.find(key); it != object.end() && *it == value) {
                object.erase(it);
            }
        }
    }
}

// The card's lorebook made valid under the strict schema. `filled` notes what was added, so
// reading the card back gives the book as the character had it.
Json strict_character_book(Json book, CardVersion version, Json& filled) {
    filled = Json();
    if (!book.is_object()) {
        return book;
    }
    Json note = Json::object();
    if (Json added = fill_required(book, required_book_fields()); !added.empty()) {
        note["book"] = std::move(added);
    }
    Json& entries = book["entries"];
    if (entries.is_array()) {
        Json entry_notes = Json::object();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].is_object()) {
                continue;
            }
            if (Json added = fill_required(entries[i], required_entry_fields(version));
                !added.empty()) {
                entry_notes[std::to_string(i)] = std::move(added);
            }
        }
        if (!entry_notes.empty()) {
            note["entries"] = std::move(entry_notes);
        }
    }
    if (!note.empty()) {
        filled = std::move(note);
    }
    return book;
}

// The lorebook as it was before an export filled in the fields noted in `filled`.
void restore_character_book(Json& book, const Json& filled) {
    if (!book.is_object() || !filled.is_object()) {
        return;
    }
    const auto entries = book.find("entries");
    if (const auto notes = filled.find("entries"); notes != filled.end() && notes->is_object() &&
                                                   entries != book.end() && entries->is_array()) {
        for (const auto& [index, added] : notes->items()) {
            const auto digits = index.find_first_not_of("0123456789");
            if (index.empty() || index.size() > 9 || digits != std::string::npos) {
                continue;
            }
            const std::size_t i = std::stoul(index);
            if (i < entries->size()) {
                // V3 adds one more field than V2; its list names what was added either way.
                remove_filled((*entries)[i], added, required_entry_fields(CardVersion::V3));
            }
        }
    }
    if (const auto added = filled.find("book"); added != filled.end()) {
        remove_filled(book, *added, required_book_fields());
    }
}

// A picture's file extension from what a card says: letters and digits only.
std::string safe_extension(std::string ext) {
    if (ext.starts_with('.')) {
        ext.erase(0, 1);
    }
    ext = config::ascii_lower(ext);
    if (ext.empty() || ext.size() > 8 || !std::all_of(ext.begin(), ext.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) {
        return ".img";
    }
    return "." + ext;
}
}  // namespace

CharacterCard read_card_json(std::string_view text) {
    if (text.size() > kMaxCardTextBytes) {
        throw StoreError(kTooLarge);
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (!config::is_valid_utf8(text)) {
        throw StoreError(kNotUtf8);
    }
    Json card = config::parse_json_or_discarded(std::string(text));
    if (card.is_discarded()) {
        throw StoreError(kBadJson);
    }
    if (!card.is_object()) {
        throw StoreError(kNotAnObject);
    }
    if (const auto spec = card.find("spec"); spec != card.end()) {
        if (!spec->is_string() || !spec->get<std::string>().starts_with("chara_card_v")) {
            throw StoreError(kNotACard);
        }
        const auto data = card.find("data");
        if (data == card.end() || !data->is_object()) {
            throw StoreError(kNotAnObject);
        }
    } else if (card.contains("name")) {
        // The original unversioned form; some writers leave out fields, `first_mes` most often.
        if (std::none_of(kV1Fields.begin(), kV1Fields.end(),
                         [&](std::string_view key) { return card.contains(key); })) {
            throw StoreError(kNotACard);
        }
    } else if (card.contains("char_name")) {
        card = from_flat_card(card);
    } else {
        throw StoreError(kNotACard);
    }
    return {std::move(card), {}, {}};
}

CharacterCard read_card_png(std::string_view bytes) {
    if (!png::has_signature(bytes)) {
        throw StoreError(kNotACard);
    }
    const auto chunks = png::read_text_chunks(bytes, is_card_keyword, kMaxCardTextBytes);
    const png::TextChunk* chosen = nullptr;
    for (const auto& chunk : chunks) {
        const bool v3 = config::ascii_lower(chunk.keyword) == "ccv3";
        if (chosen == nullptr || (v3 && config::ascii_lower(chosen->keyword) != "ccv3")) {
            chosen = &chunk;  // V3 wins over V2; otherwise the first one found
        }
    }
    if (chosen == nullptr) {
        throw StoreError(kNoCardInPng);
    }
    CharacterCard card = read_card_json(decode_card_base64(chosen->text));
    card.portrait = png::with_text_chunks(bytes, is_card_chunk, {});
    card.portrait_extension = ".png";
    return card;
}

CharacterCard read_charx(const fs::path& path) {
    const zip_reading::Archive archive = zip_reading::open_archive(path, kCharxRules);
    const zip_int64_t index = zip_name_locate(archive.get(), "card.json", 0);
    if (index < 0) {
        throw StoreError(kNoCardJson);
    }
    std::string text;
    zip_reading::read_member(archive.get(), index, kMaxCardTextBytes, kCharxRules,
                             [&](std::string_view chunk) { text.append(chunk); });
    CharacterCard card = read_card_json(text);

    // The main icon: the icon named "main", else the first icon, when packed in the archive.
    const Json& data = card_data(card.card);
    const auto assets = data.find("assets");
    if (assets == data.end() || !assets->is_array()) {
        return card;
    }
    const Json* icon = nullptr;
    for (const auto& asset : *assets) {
        if (asset.is_object() && rf::text_value(asset, "type") == "icon" &&
            (icon == nullptr || (rf::text_value(asset, "name") == "main" &&
                                 rf::text_value(*icon, "name") != "main"))) {
            icon = &asset;
        }
    }
    if (icon == nullptr) {
        return card;
    }
    const std::string uri = rf::text_value(*icon, "uri");
    const auto scheme = uri.find("://");
    if (!is_embedded_uri(uri) || scheme == std::string::npos) {
        return card;
    }
    const std::string member = uri.substr(scheme + 3);
    if (zip_reading::unsafe_member_name(member)) {
        throw StoreError(kUnsafeName);
    }
    const zip_int64_t icon_index = zip_name_locate(archive.get(), member.c_str(), 0);
    if (icon_index < 0) {
        return card;
    }
    zip_reading::read_member(archive.get(), icon_index, kMaxPortraitBytes, kCharxRules,
                             [&](std::string_view chunk) { card.portrait.append(chunk); });
    std::string ext = rf::text_value(*icon, "ext");
    if (ext.empty()) {
        ext = fs::path(member).extension().string();
    }
    card.portrait_extension = safe_extension(ext);
    if (png::has_signature(card.portrait)) {
        try {
            card.portrait = png::with_text_chunks(card.portrait, is_card_chunk, {});
        } catch (const StoreError&) {
            // A damaged icon is kept as it came: it is only a picture.
        }
    }
    return card;
}

bool is_charx(const fs::path& path) {
    try {
        const zip_reading::Archive archive = zip_reading::open_archive(path, kCharxRules);
        return zip_name_locate(archive.get(), "card.json", 0) >= 0 &&
               zip_name_locate(archive.get(), "character.json", 0) < 0;
    } catch (const StoreError&) {
        if (config::ascii_lower(path.extension().string()) == ".charx") {
            throw;
        }
        return false;
    }
}

CharacterRecord record_from_card(const Json& card) {
    if (!card.is_object()) {
        throw StoreError(kNotAnObject);
    }
    const Json& data = card_data(card);
    if (!data.is_object()) {
        throw StoreError(kNotAnObject);
    }
    const std::string name = card_text(data, "name");
    const std::string description = card_text(data, "description");
    const std::string personality = card_text(data, "personality");
    const std::string scenario = card_text(data, "scenario");
    const std::string first_mes = card_text(data, "first_mes");
    const std::string mes_example = card_text(data, "mes_example");
    const std::string creator_notes = card_text(data, "creator_notes");
    const std::vector<std::string> greetings = card_list(data, "alternate_greetings");
    const std::vector<std::string> tags = card_list(data, "tags");
    for (const char* key : {"system_prompt", "post_history_instructions", "creator",
                            "character_version", "nickname"}) {
        card_text(data, key);
    }
    for (const char* key : {"group_only_greetings", "source"}) {
        card_list(data, key);
    }

    CharacterRecord record = Json::object();
    if (!name.empty()) {
        record["name"] = name;
    }
    if (!description.empty()) {
        record["description"] = description;
    }
    if (!personality.empty()) {
        record["personality"] = personality;
    }
    if (!first_mes.empty()) {
        record["opening_message"] = first_mes;
    }
    Json scenarios = Json::array();
    if (!first_mes.empty() || !scenario.empty() || !greetings.empty()) {
        scenarios.push_back({{"id", "scenario-1"},
                             {"title", "Greeting"},
                             {"setup", scenario},
                             {"opening_message", first_mes}});
        for (std::size_t i = 0; i < greetings.size(); ++i) {
            scenarios.push_back({{"id", "scenario-" + std::to_string(i + 2)},
                                 {"title", "Alternate greeting " + std::to_string(i + 1)},
                                 {"setup", scenario},
                                 {"opening_message", greetings[i]}});
        }
    }
    record["scenarios"] = scenarios;
    const Json examples = parse_card_examples(mes_example);
    if (!examples.empty()) {
        record["example_dialogue"] = examples;
    }
    if (!tags.empty()) {
        record["tags"] = tags;
    }
    if (!creator_notes.empty()) {
        record["creator_notes"] = creator_notes;
    }

    // Everything else the card holds travels with the record.
    Json extras = Json::object();
    Json saved_definition;
    Json saved_keys;
    Json book_filled;
    for (const auto& [key, value] : data.items()) {
        if (std::find(kMappedFields.begin(), kMappedFields.end(), key) != kMappedFields.end()) {
            continue;
        }
        if (key == "assets" && value.is_array()) {
            // Pictures packed beside the card stay behind: only the main icon is kept, as the
            // portrait.
            Json kept = without_packed_assets(value);
            if (!kept.empty()) {
                extras[key] = kept;
            }
            continue;
        }
        if (key == "extensions" && !value.is_object()) {
            continue;  // malformed; nothing in it could be read
        }
        if (key == "extensions") {
            Json extensions = value;
            if (const auto ours = extensions.find(CARD_EXTENSION_KEY); ours != extensions.end()) {
                if (ours->is_object()) {
                    saved_definition = ours->value("record", Json());
                    saved_keys = ours->value("card_keys", Json());
                    book_filled = ours->value("book_filled", Json());
                }
                extensions.erase(std::string(CARD_EXTENSION_KEY));
            }
            if (!extensions.empty()) {
                extras[key] = extensions;
            }
            continue;
        }
        extras[key] = value;
    }
    if (const auto book = extras.find("character_book"); book != extras.end()) {
        restore_character_book(*book, book_filled);
    }
    if (!mes_example.empty() && format_card_examples(examples) != mes_example) {
        extras["mes_example"] = mes_example;
    }
    if (!extras.empty()) {
        record[std::string(CARD_EXTRAS_KEY)] = extras;
    }

    // A card exported here carries the whole definition; it holds as long as the fields other
    // apps may have edited still read as that definition gives them.
    if (saved_definition.is_object()) {
        // The extras as the character had them: its own keys in its order, then what another
        // app added, leaving out the empty fields every export writes.
        Json kept = Json::object();
        if (saved_keys.is_array()) {
            for (const auto& key : saved_keys) {
                if (key.is_string() && extras.contains(key.get<std::string>())) {
                    kept[key.get<std::string>()] = extras[key.get<std::string>()];
                }
            }
        }
        for (const auto& [key, value] : extras.items()) {
            if (!kept.contains(key) && !is_export_default(key, value)) {
                kept[key] = value;
            }
        }
        extras = kept;
        Json candidate = Json::object();
        for (const auto& [key, value] : saved_definition.items()) {
            if (std::find(kLocalKeys.begin(), kLocalKeys.end(), key) != kLocalKeys.end()) {
                continue;
            }
            if (key == CARD_EXTRAS_KEY) {
                if (!extras.empty()) {
                    candidate[key] = extras;
                }
                continue;
            }
            candidate[key] = value;
        }
        if (!candidate.contains(CARD_EXTRAS_KEY) && !extras.empty()) {
            candidate[std::string(CARD_EXTRAS_KEY)] = extras;
        }
        Json actual = Json::object();
        for (const std::string_view key : kMappedFields) {
            if (key == "alternate_greetings" || key == "tags") {
                actual[key] = card_list(data, key);
            } else {
                actual[key] = card_text(data, key);
            }
        }
        if (mapped_fields(candidate) == actual) {
            return candidate;
        }
    }
    return record;
}

Json card_from_record(const CharacterRecord& record, CardVersion version) {
    const Json fields = mapped_fields(record);
    Json extras = extras_of(record);
    extras.erase("mes_example");
    auto take = [&](const char* key, Json fallback) {
        const auto it = extras.find(key);
        Json value = it == extras.end() ? std::move(fallback) : *it;
        if (it != extras.end()) {
            extras.erase(it);
        }
        return value;
    };

    Json data = Json::object();
    for (const char* key : {"name", "description", "personality", "scenario", "first_mes",
                            "mes_example", "creator_notes"}) {
        data[key] = fields[key];
    }
    data["system_prompt"] = take("system_prompt", "");
    data["post_history_instructions"] = take("post_history_instructions", "");
    data["alternate_greetings"] = fields["alternate_greetings"];
    Json book_filled;
    if (extras.contains("character_book")) {
        data["character_book"] =
            strict_character_book(take("character_book", Json()), version, book_filled);
    }
    data["tags"] = fields["tags"];
    data["creator"] = take("creator", "");
    data["character_version"] = take("character_version", "");
    Json extensions = take("extensions", Json::object());
    if (!extensions.is_object()) {
        extensions = Json::object();
    }
    Json card_keys = Json::array();
    const Json own_extras = extras_of(record);
    for (const auto& [key, value] : own_extras.items()) {
        card_keys.push_back(key);
    }
    Json ours = {{"record", definition_of(record)}, {"card_keys", card_keys}};
    if (!book_filled.is_null()) {
        ours["book_filled"] = std::move(book_filled);
    }
    extensions[std::string(CARD_EXTENSION_KEY)] = std::move(ours);
    data["extensions"] = extensions;
    if (version == CardVersion::V3) {
        data["group_only_greetings"] = take("group_only_greetings", Json::array());
    }
    for (const auto& [key, value] : extras.items()) {
        if (key == "assets" && value.is_array()) {
            Json kept = without_packed_assets(value);
            if (!kept.empty()) {
                data[key] = kept;
            }
            continue;
        }
        data[key] = value;
    }

    Json card = Json::object();
    card["spec"] = version == CardVersion::V3 ? "chara_card_v3" : "chara_card_v2";
    card["spec_version"] = version == CardVersion::V3 ? "3.0" : "2.0";
    card["data"] = data;
    return card;
}

Json parse_card_examples(std::string_view text) {
    Json out = Json::array();
    enum class Speaker { None, User, Character };
    Speaker speaker = Speaker::None;
    std::string message;
    // A plain string and flag: GCC's optimiser reports an optional<string> here as
    // maybe-uninitialised.
    std::string pending_user;
    bool has_pending_user = false;

    auto emit = [&](std::string user, std::string character) {
        out.push_back({{"user", std::move(user)}, {"character", std::move(character)}});
    };
    auto flush_pending_user = [&] {
        if (has_pending_user) {
            emit(std::move(pending_user), "");
            pending_user.clear();
            has_pending_user = false;
        }
    };
    auto finish_message = [&] {
        if (speaker == Speaker::User) {
            flush_pending_user();
            pending_user = rtrim(message);
            has_pending_user = true;
        } else if (speaker == Speaker::Character) {
            emit(has_pending_user ? std::move(pending_user) : std::string(), rtrim(message));
            pending_user.clear();
            has_pending_user = false;
        }
        speaker = Speaker::None;
        message.clear();
    };
    auto finish_block = [&] {
        finish_message();
        flush_pending_user();
    };

    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        start = end + 1;
        const std::string trimmed = config::ascii_lower(config::trim(line));
        std::size_t prefix = 0;
        Speaker next = Speaker::None;
        for (const auto& [tag, who] : std::array<std::pair<std::string_view, Speaker>, 4>{
                 {{"{{user}}:", Speaker::User},
                  {"<user>:", Speaker::User},
                  {"{{char}}:", Speaker::Character},
                  {"<bot>:", Speaker::Character}}}) {
            if (starts_with_ignore_case(line, tag)) {
                prefix = tag.size();
                next = who;
                break;
            }
        }
        if (trimmed == "<start>") {
            finish_block();
        } else if (next != Speaker::None) {
            finish_message();
            speaker = next;
            std::string_view rest = line.substr(prefix);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
                rest.remove_prefix(1);
            }
            message = std::string(rest);
        } else if (speaker != Speaker::None) {
            message += "\n";
            message += line;
        }
    }
    finish_block();
    return out;
}

std::string format_card_examples(const Json& examples) {
    std::string out;
    if (!examples.is_array()) {
        return out;
    }
    for (const auto& example : examples) {
        if (!example.is_object()) {
            continue;
        }
        if (!out.empty()) {
            out += "\n";
        }
        out += "<START>\n";
        const std::string user = rf::text_value(example, "user");
        if (!user.empty()) {
            out += "{{user}}: " + user + "\n";
        }
        out += "{{char}}: " + rf::text_value(example, "character");
    }
    return out;
}

std::string write_card_png(std::string_view portrait, const CharacterRecord& record,
                           CardVersion version) {
    auto encoded = [&](CardVersion v) {
        return config::base64_encode(
            card_from_record(record, v).dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    std::vector<png::TextChunk> chunks{{"chara", encoded(CardVersion::V2)}};
    if (version == CardVersion::V3) {
        chunks.push_back({"ccv3", encoded(CardVersion::V3)});
    }
    return png::with_text_chunks(portrait, is_card_chunk, chunks);
}

std::string placeholder_portrait(const CharacterRecord& record) {
    // A quiet vertical gradient whose hue follows the name, so cards tell apart in a folder.
    constexpr std::uint32_t kWidth = 256;
    constexpr std::uint32_t kHeight = 384;
    std::uint32_t hash = 2166136261u;
    for (const char c : rf::text_value(record, "name")) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    const std::array<int, 3> tint{static_cast<int>(60 + (hash & 0x7f)),
                                  static_cast<int>(60 + ((hash >> 8) & 0x7f)),
                                  static_cast<int>(60 + ((hash >> 16) & 0x7f))};
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (const int channel : tint) {
                rgb.push_back(static_cast<char>(24 + (channel - 24) * static_cast<int>(y) /
                                                         static_cast<int>(kHeight)));
            }
        }
    }
    return png::encode_rgb(kWidth, kHeight, rgb);
}

}  // namespace quellor::store
