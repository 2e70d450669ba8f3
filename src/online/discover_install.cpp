/*
 * Makes the user's local copy of a catalog entry and finds that copy again later.
 * `installed_character` copies the definition and replaces its identity, publishing state and
 * statistics, so none of these carry over from the catalog. For a remote entry it also writes
 * `discover_source.catalog_id`, the link that `own_copy_index` searches for. Neither function
 * saves anything; that is left to the caller.
 */
#include "online/discover_install.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <ctime>
#include <string>

#include "config/uuid.h"
#include "online/discover_store.h"

namespace quellor::online {

namespace {

// "2025-01-31T09:05:00Z".
std::string install_time(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
#ifdef _WIN32
    // Windows takes the result first, POSIX the time first. Both convert to UTC, which the "Z" in
    // the format below states.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A missing, textual or zero version counts as 1, and a fraction is cut off: 2.7 gives 2. The
// bound on floating values stays below the range of `long long`, outside which the cast is
// undefined; NaN fails the comparison too.
long long version_of(const config::Json& entry) {
    const auto it = entry.find("version");
    long long version = 0;
    if (it != entry.end() && it->is_number_integer()) {
        version = it->get<long long>();
    } else if (it != entry.end() && it->is_number_float() &&
               std::fabs(it->get<double>()) < 9.0e18) {
        version = static_cast<long long>(it->get<double>());
    }
    return version == 0 ? 1 : version;
}

// Whether a definition says anything about the character: the catalog list carries only its
// ids and publishing link, which make no character.
bool has_content(const config::Json& definition) {
    static constexpr std::string_view kIdentityKeys[] = {"id", "publishing", "_folder",
                                                         "discover_source", "discover_stats"};
    // Judges by keys and not by values: `id` with `publishing` is no content, while an added
    // `name` is, even an empty one.
    for (const auto& [key, value] : definition.items()) {
        if (std::find(std::begin(kIdentityKeys), std::end(kIdentityKeys), key) ==
            std::end(kIdentityKeys)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<config::Json> installed_character(const config::Json& full_entry,
                                                std::chrono::system_clock::time_point now) {
    if (!full_entry.is_object()) {
        return std::nullopt;
    }
    const auto definition = full_entry.find("character");
    if (definition == full_entry.end() || !definition->is_object() || !has_content(*definition)) {
        return std::nullopt;
    }
    config::Json character = *definition;
    character.erase("_folder");
    // Installing the same entry twice gives two ids, so a copy is traced by its `discover_source`
    // and not by its id.
    character["id"] = config::uuid4();
    if (!character.contains("name")) {
        character["name"] = "Character";
    }
    // Replaces the whole block instead of merging, so review dates or a rights confirmation inside
    // the definition do not reach the copy.
    character["publishing"] = {
        {"status", "private"},       {"creator_handle", item_text(full_entry, "creator_handle")},
        {"rights_confirmed", false}, {"submitted_at", nullptr},
        {"reviewed_at", nullptr},    {"review_notes", ""}};
    character["discover_stats"] = {{"installs", 0},         {"favorites", 0},
                                   {"rating_average", 0},   {"rating_count", 0},
                                   {"repeat_chat_rate", 0}, {"reports", 0}};
    // Erased before the test, so a link that came with the definition does not survive in the copy
    // of a local preview.
    character.erase("discover_source");
    if (item_flag(full_entry, "remote") && !item_flag(full_entry, "local_preview")) {
        character["discover_source"] = {{"catalog_id", item_text(full_entry, "catalog_id")},
                                        {"version", version_of(full_entry)},
                                        {"installed_at", install_time(now)}};
    }
    return character;
}

std::optional<std::size_t> own_copy_index(const config::Json& entry,
                                          const std::vector<config::Json>& characters) {
    const bool local = item_flag(entry, "local_preview");
    const std::string wanted =
        local ? item_text(entry, "character_id") : item_text(entry, "catalog_id");
    // Has to stop here: a character without an id reads as "" as well and would match an empty
    // `wanted`.
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const config::Json& character = characters[i];
        if (local) {
            if (item_text(character, "id") == wanted) {
                return i;
            }
        } else {
            const auto source =
                character.is_object() ? character.find("discover_source") : character.end();
            if (source != character.end() && item_text(*source, "catalog_id") == wanted) {
                return i;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quellor::online
