#include "store/character_files.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/uuid.h"
#include "store/character_card.h"
#include "store/png_chunks.h"
#include "store/record_folders.h"
#include "store/store_error.h"
#include "store/zip_reading.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;

namespace {
// Files past these sizes are no character: a PNG card is a portrait, a JSON card text.
constexpr std::uintmax_t kMaxPngBytes = 64ull * 1024 * 1024;
constexpr std::uintmax_t kMaxJsonBytes = 32ull * 1024 * 1024;
constexpr const char* kUnknownFile =
    "This file is neither a Quellor character package nor a character card.";

constexpr std::array<FileFilter, 3> kPackageFilters{{
    {"Quellor Character", "*.quellor-character"},
    {"Legacy Tidewell Character", "*.tidewell-character"},
    {"All files", "*.*"},
}};
constexpr std::array<FileFilter, 2> kCardV2Filters{{
    {"Character Card V2 (PNG)", "*.png"},
    {"All files", "*.*"},
}};
constexpr std::array<FileFilter, 2> kCardV3Filters{{
    {"Character Card V3 (PNG)", "*.png"},
    {"All files", "*.*"},
}};

std::string first_bytes(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string whole_file(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > limit) {
        throw StoreError("This character card is too large to import.");
    }
    auto bytes = config::read_file(path, limit);
    if (!bytes) {
        throw config::FileError("Could not read the file " + config::path_text(path) + ".");
    }
    return std::move(*bytes);
}

bool looks_like_json(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) {
        head.remove_prefix(3);
    }
    const auto first = head.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (head[first] == '{' || head[first] == '[');
}

CharacterRecord save_card(const CharacterStore& store, const CharacterCard& card) {
    CharacterRecord record = record_from_card(card.card);
    record["id"] = config::uuid4();
    const std::string now = CharacterStore::_now();
    record["created_at"] = now;
    record["updated_at"] = now;
    record["publishing"] = CharacterStore::_publication_defaults();
    record["discover_stats"] = CharacterStore::_stats_defaults();
    if (card.portrait.empty()) {
        return store.save_character(record);
    }
    const zip_reading::TempFolder temp;
    const fs::path file = temp.path() / ("portrait" + card.portrait_extension);
    config::write_file_atomically(file, card.portrait);
    return store.save_character(record, file);
}
}  // namespace

std::span<const FileFilter> export_file_filters(CharacterFileFormat format) {
    switch (format) {
        case CharacterFileFormat::CardV2Png:
            return kCardV2Filters;
        case CharacterFileFormat::CardV3Png:
            return kCardV3Filters;
        case CharacterFileFormat::Package:
            break;
    }
    return kPackageFilters;
}

std::string dialog_filter_text(std::span<const FileFilter> filters) {
    std::string out;
    for (const auto& filter : filters) {
        if (!out.empty()) {
            out += ";;";
        }
        out += std::string(filter.name) + " (" + std::string(filter.patterns) + ")";
    }
    return out;
}

std::string_view export_extension(CharacterFileFormat format) {
    return format == CharacterFileFormat::Package ? config::CHARACTER_PACKAGE_EXTENSION
                                                  : std::string_view(".png");
}

std::string suggested_export_file_name(const CharacterRecord& character,
                                       CharacterFileFormat format) {
    const std::string name = rf::text_value(character, "name");
    std::string out;
    bool in_run = false;
    for (const char c : name.empty() ? std::string("character") : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('-');
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('-');
    out = first == std::string::npos ? std::string()
                                     : out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.empty()) {
        out = "character";
    }
    return out + std::string(export_extension(format));
}

CharacterRecord import_character_file(const CharacterStore& store, const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw config::FileError("Could not read the file " + config::path_text(path) +
                                ": the file does not exist.");
    }
    const std::string head = first_bytes(path, 64);
    if (zip_reading::looks_like_zip(head)) {
        if (is_charx(path)) {
            return save_card(store, read_charx(path));
        }
        return store.import_package(path);
    }
    if (png::has_signature(head)) {
        return save_card(store, read_card_png(whole_file(path, kMaxPngBytes)));
    }
    if (looks_like_json(head)) {
        return save_card(store, read_card_json(whole_file(path, kMaxJsonBytes)));
    }
    const std::string ext = config::lower_extension(path);
    if (ext == ".png" || ext == ".json" || ext == ".charx") {
        throw StoreError(kUnknownFile);
    }
    return store.import_package(path);  // its own message for a file that is no package
}

namespace {

// The definition without what every import sets afresh.
Json definition_of(CharacterRecord record) {
    for (const char* key :
         {"id", "_folder", "created_at", "updated_at", "publishing", "discover_stats", "avatar"}) {
        record.erase(key);
    }
    return record;
}

}  // namespace

std::optional<CharacterRecord> same_character_in_library(const CharacterStore& store,
                                                         const CharacterRecord& imported) {
    return same_character_in(store.list_characters(), imported);
}

std::optional<CharacterRecord> same_character_in(const std::vector<CharacterRecord>& library,
                                                 const CharacterRecord& imported) {
    const std::string id = rf::text_value(imported, "id");
    const Json definition = definition_of(imported);
    for (const CharacterRecord& existing : library) {
        if (rf::text_value(existing, "id") != id && definition_of(existing) == definition) {
            return existing;
        }
    }
    return std::nullopt;
}

std::string copy_name(const CharacterStore& store, const std::string& name) {
    std::vector<std::string> taken;
    for (const CharacterRecord& existing : store.list_characters()) {
        taken.push_back(rf::text_value(existing, "name"));
    }
    for (int number = 2;; ++number) {
        std::string candidate = name + " (" + std::to_string(number) + ")";
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) {
            return candidate;
        }
    }
}

fs::path export_character_file(const CharacterStore& store, const std::string& character_id,
                               CharacterFileFormat format, const fs::path& destination,
                               const std::optional<std::string>& portrait_png) {
    if (format == CharacterFileFormat::Package) {
        return store.export_package(character_id, destination);
    }
    const auto record = store.get_character(character_id);
    if (!record) {
        throw StoreError("Character not found.");
    }
    fs::path path = destination;
    if (config::lower_extension(path) != ".png") {
        path += ".png";
    }
    std::string portrait;
    if (portrait_png) {
        portrait = *portrait_png;
    } else if (const auto avatar = store.avatar_path(*record)) {
        portrait = config::read_file(*avatar).value_or(std::string());
    }
    const CardVersion version =
        format == CharacterFileFormat::CardV3Png ? CardVersion::V3 : CardVersion::V2;
    std::string bytes;
    try {
        bytes = write_card_png(portrait, *record, version);
    } catch (const StoreError&) {
        // Not a PNG, or a damaged one: the card still travels, on a plain picture.
        bytes = write_card_png(placeholder_portrait(*record), *record, version);
    }
    config::write_file_atomically(path, bytes);
    return path;
}

bool portrait_needs_png_conversion(const CharacterStore& store, const CharacterRecord& character) {
    const auto avatar = store.avatar_path(character);
    if (!avatar) {
        return false;
    }
    std::ifstream in(*avatar, std::ios::binary);
    std::string head(png::SIGNATURE.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return !in || !png::has_signature(head);
}

}  // namespace quellor::store
