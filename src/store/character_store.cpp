/*
 * Works on characters as JSON objects, one record file each, and adds to the shared record_folders
 * functions what is special to characters: default blocks, a version floor, copies, review copies
 * and publication state. The disk functions get kind(), which bundles the folder, the file name
 * and the normalizer. Changes follow one path: read a record, edit the JSON in memory, then hand
 * it to save_character. No lock spans that path, so of two overlapping edits to one character the
 * later save replaces the earlier one.
 */
#include "store/character_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/uuid.h"
#include "store/record_folders.h"
#include "store/store_error.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;

namespace {
constexpr std::string_view kRecordFile = "character.json";
// Put before the name of a review copy by save_review_copy, which first strips one already there
// so that a refresh does not stack them.
constexpr std::string_view kReviewPrefix = "[REVIEW] ";

// Defaults updated by the stored object, so missing keys get defaults and extra keys stay.
Json merged_with_defaults(Json defaults, const Json& stored) {
    // A stored value that is not an object, such as null for a missing block, leaves the plain
    // defaults.
    if (stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            // The stored value wins even when it is null. A stored {"status": "submitted"} comes
            // out with that status and the defaults for the other keys.
            defaults[key] = value;
        }
    }
    return defaults;
}

// The stored `version` as a whole number: 1 when missing, empty or zero.
std::int64_t stored_version(const Json& record) {
    const auto it = record.find("version");
    // `true` would pass as truthy without being a number, so booleans count as missing.
    if (it == record.end() || !config::is_truthy(*it) || it->is_boolean()) {
        return 1;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // 2.0 is accepted and 2.5 falls through to the throw. The bound stays below 2^53, about
        // 9.007e15, where a double still holds whole numbers exactly, and so the cast cannot
        // overflow.
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
            return static_cast<std::int64_t>(value);
        }
    } else if (it->is_string()) {
        const std::string text = config::trim(it->get<std::string>());
        std::int64_t value = 0;
        // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped
        // over: " +3 " is trimmed, then read as 3.
        const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
        const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
        // The whole text has to be used up. "3" passes, while "3.0" stops at the dot and ends in
        // the throw below.
        if (ec == std::errc() && end == text.data() + text.size() && begin != end) {
            return value;
        }
    }
    throw StoreError("The character's version must be a whole number.");
}

std::string name_or(const Json& record, std::string_view fallback) {
    const std::string name = rf::text_value(record, "name");
    return name.empty() ? std::string(fallback) : name;
}

// Tests for empty text without trimming, so a text of spaces counts as present.
bool non_empty_text(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}
}  // namespace

CharacterStore::CharacterStore()
    : CharacterStore(config::data_locations().CHARACTERS_DIR,
                     config::data_locations().PUBLISHING_QUEUE_DIR) {}

// The paths are made absolute once, so a later change of the working directory does not point the
// store elsewhere.
CharacterStore::CharacterStore(fs::path characters_dir, fs::path queue_dir)
    : characters_dir_(fs::absolute(characters_dir)), queue_dir_(fs::absolute(queue_dir)) {
    for (const fs::path& dir : {characters_dir_, queue_dir_}) {
        std::error_code ec;
        // A folder that already exists is no error here, so this throws only when the folder
        // cannot be made.
        fs::create_directories(dir, ec);
        if (ec) {
            throw config::FileError("Could not create the folder " + config::path_text(dir) + ": " +
                                    ec.message());
        }
    }
}

std::size_t CharacterStore::remove_crash_leftovers() const {
    return rf::remove_crash_leftovers(kind(), rf::LEFTOVER_MIN_AGE);
}

std::string CharacterStore::_safe_filename(const Json& name, std::string_view fallback) {
    return rf::safe_filename(name, fallback);
}

// Serves twice: as the base that _normalize merges stored values over, and as the fresh state
// given to copies, which must not inherit a submission or a rights confirmation.
Json CharacterStore::_publication_defaults() {
    Json defaults = Json::object();
    defaults["status"] = "private";
    defaults["creator_handle"] = "";
    defaults["rights_confirmed"] = false;
    defaults["submitted_at"] = nullptr;
    defaults["reviewed_at"] = nullptr;
    defaults["review_notes"] = "";
    return defaults;
}

// Like the publication defaults, this is both the base for merging and the reset value for copies.
Json CharacterStore::_stats_defaults() {
    Json defaults = Json::object();
    defaults["installs"] = 0;
    defaults["favorites"] = 0;
    defaults["rating_average"] = 0.0;
    defaults["rating_count"] = 0;
    defaults["repeat_chat_rate"] = 0.0;
    defaults["reports"] = 0;
    return defaults;
}

std::string CharacterStore::_now() {
    return config::utc_now_text();
}

// Fills gaps in place and leaves existing keys alone, so running it again on the same record
// changes nothing.
void CharacterStore::_normalize(CharacterRecord& record) {
    if (!record.is_object()) {
        throw StoreError("A character definition must be a JSON object.");
    }
    // Only a missing version is filled in. An existing lower one stays as it is here and is raised
    // when save_character runs.
    if (!record.contains("version")) {
        record["version"] = 2;
    }
    if (!record.contains("scenarios")) {
        record["scenarios"] = Json::array();
    }
    // The block is copied out before the key is assigned again, so the merge does not read from
    // the value it replaces. A missing block becomes null and therefore ends as plain defaults.
    const Json publishing = record.value("publishing", Json());
    record["publishing"] = merged_with_defaults(_publication_defaults(), publishing);
    const Json stats = record.value("discover_stats", Json());
    record["discover_stats"] = merged_with_defaults(_stats_defaults(), stats);
}

// Built anew for each call from the folder and fixed values. The last member hands _normalize to
// the shared functions, which know nothing of character keys themselves.
rf::RecordKind CharacterStore::kind() const {
    return {characters_dir_, kRecordFile, "character",
            "A character definition must be a JSON object.", &CharacterStore::_normalize};
}

std::vector<CharacterRecord> CharacterStore::list_characters() const {
    return rf::read_all(kind());
}

std::optional<CharacterRecord> CharacterStore::get_character(
    const std::string& character_id) const {
    return rf::find_by_id(kind(), character_id);
}

rf::CachedLookup CharacterStore::cached_character(const std::string& character_id) const {
    return rf::cached_by_id(kind(), character_id);
}

CharacterRecord CharacterStore::save_character(const CharacterRecord& data,
                                               const std::optional<fs::path>& avatar_source) const {
    // The callback raises the version to at least 2: missing or 1 becomes 2, while 5 stays 5. A
    // version that is no whole number makes stored_version throw instead of being overwritten.
    return rf::save_record(kind(), data, avatar_source, [](CharacterRecord& record) {
        record["version"] = std::max<std::int64_t>(stored_version(record), 2);
    });
}

bool CharacterStore::delete_character(const std::string& character_id) const {
    return rf::delete_record(kind(), character_id);
}

bool CharacterStore::trash_character(const std::string& character_id) const {
    return rf::trash_record(kind(), character_id);
}

std::optional<CharacterRecord> CharacterStore::restore_character(
    const std::string& character_id) const {
    // A copy's submission, if any, stays with the live character.
    return rf::restore_record(
        kind(), character_id,
        [this](CharacterRecord copy, const std::optional<fs::path>& portrait) {
            // Both blocks are replaced whole rather than merged, so no old submission time or
            // install count survives in the copy. Saving through save_character applies the
            // version floor too.
            copy["publishing"] = _publication_defaults();
            copy["discover_stats"] = _stats_defaults();
            return save_character(copy, portrait);
        });
}

std::vector<rf::TrashEntry> CharacterStore::list_trash() const {
    return rf::list_trash(kind());
}

bool CharacterStore::delete_trashed_character(const std::string& character_id) const {
    return rf::delete_trashed_record(kind(), character_id);
}

std::size_t CharacterStore::purge_trash(
    const std::function<bool(const rf::TrashEntry&)>& expired) const {
    return rf::purge_trash(kind(), expired);
}

std::optional<fs::path> CharacterStore::avatar_path(const CharacterRecord& character) const {
    return rf::portrait_path(character);
}

std::optional<CharacterRecord> CharacterStore::duplicate_character(
    const std::string& character_id) const {
    const auto source = get_character(character_id);
    if (!source) {
        return std::nullopt;
    }
    CharacterRecord copy = *source;
    // `_folder` ties a record to the folder it was read from. Left in, the copy would still point
    // at the source's folder.
    copy.erase("_folder");
    copy["id"] = config::uuid4();
    // "Ann" becomes "Ann Copy", and duplicating that gives "Ann Copy Copy". A source without a
    // name gives "Character Copy".
    copy["name"] = name_or(*source, "Character") + " Copy";
    const std::string now = _now();
    copy["created_at"] = now;
    copy["updated_at"] = now;
    copy["publishing"] = _publication_defaults();
    copy["discover_stats"] = _stats_defaults();
    // The portrait is looked up from the source, which still has `_folder`; the copy has lost it
    // by now.
    return save_character(copy, avatar_path(*source));
}

// Finds the character made for a submission by reading the whole list and returning the first
// match, so the cost grows with the number of characters.
std::optional<CharacterRecord> CharacterStore::get_review_copy(
    const std::string& submission_id) const {
    // save_review_copy stores the identifier trimmed, so trimming here lets both sides compare
    // equal.
    const std::string wanted = config::trim(submission_id);
    if (wanted.empty()) {
        return std::nullopt;
    }
    for (CharacterRecord& record : list_characters()) {
        const auto source = record.find("review_source");
        if (source == record.end() || !source->is_object()) {
            continue;
        }
        const auto id = source->find("submission_id");
        if (id == source->end()) {
            continue;
        }
        // A numeric identifier is compared through its JSON text, so a stored 42 matches "42".
        // Other types become empty text and are never matched.
        const std::string text = id->is_string()   ? id->get<std::string>()
                                 : id->is_number() ? id->dump()
                                                   : std::string();
        if (!text.empty() && text == wanted) {
            // `record` refers into the temporary list, so it is moved out instead of copied.
            return std::move(record);
        }
    }
    return std::nullopt;
}

// Creates the local copy for a submission, or refreshes it when get_review_copy finds one, so
// repeated calls with one identifier keep a single record.
CharacterRecord CharacterStore::save_review_copy(
    const CharacterRecord& character, const std::string& submission_id,
    const std::string& creator_handle, const std::optional<fs::path>& avatar_source) const {
    const std::string submission = config::trim(submission_id);
    if (submission.empty()) {
        throw StoreError("Review submission identifier is required.");
    }
    // Input that is not an object is treated as an empty one and is saved as "[REVIEW] Character".
    CharacterRecord copy = character.is_object() ? character : Json::object();
    // The incoming folder belongs to the record passed in, not to the review copy. The copy's own
    // folder, if there is one, is set further down.
    copy.erase("_folder");
    copy.erase("discover_source");
    const auto existing = get_review_copy(submission);

    std::string name = config::trim(rf::text_value(copy, "name"));
    if (name.empty()) {
        name = "Character";
    }
    // "[REVIEW] Ann" is cut to "Ann" here, so the saved name is "[REVIEW] Ann" again and
    // source_name below stays the bare "Ann".
    if (name.starts_with(kReviewPrefix)) {
        name.erase(0, kReviewPrefix.size());
    }
    copy["name"] = std::string(kReviewPrefix) + name;
    // Taking over the identifier and folder of the earlier copy makes this save replace it instead
    // of adding a second character.
    copy["id"] = existing ? rf::text_value(*existing, "id") : config::uuid4();
    if (existing && !rf::text_value(*existing, "_folder").empty()) {
        copy["_folder"] = rf::text_value(*existing, "_folder");
    }
    copy["publishing"] = _publication_defaults();
    copy["discover_stats"] = _stats_defaults();
    Json review = Json::object();
    review["submission_id"] = submission;
    review["creator_handle"] = config::trim(creator_handle);
    review["source_name"] = name;
    review["local_review_only"] = true;
    review["refreshed_at"] = _now();
    copy["review_source"] = std::move(review);
    return save_character(copy, avatar_source);
}

// Only inspects the record and saves nothing. Input that is not an object is checked as an empty
// record rather than refused.
Json CharacterStore::publication_checklist(const CharacterRecord& character) const {
    const Json record = character.is_object() ? character : Json::object();
    std::string description = rf::text_value(record, "description");
    if (description.empty()) {
        description = rf::text_value(record, "summary");
    }
    bool scenario = false;
    const auto scenarios = record.find("scenarios");
    if (scenarios != record.end() && scenarios->is_array()) {
        // One scenario with either a setup or an opening message is enough; entries that are not
        // objects are passed over.
        scenario = std::any_of(scenarios->begin(), scenarios->end(), [](const Json& item) {
            return item.is_object() &&
                   (non_empty_text(item, "setup") || non_empty_text(item, "opening_message"));
        });
    }
    // The keys and their order have to match PUBLICATION_CHECKS in the header, so a check added in
    // one place needs its counterpart in the other.
    Json checks = Json::object();
    checks["name"] = !config::trim(rf::text_value(record, "name")).empty();
    checks["description"] = !config::trim(description).empty();
    checks["category"] = !config::trim(rf::text_value(record, "category")).empty();
    checks["scenario"] = scenario;
    checks["image"] = avatar_path(record).has_value();
    return checks;
}

// Sets the status and whichever optional values are given; an absent one leaves the stored value
// alone. The status text is not compared with a list of allowed values, so an unfamiliar one is
// stored as it is.
std::optional<CharacterRecord> CharacterStore::set_publication_status(
    const std::string& character_id, const std::string& status,
    const std::optional<std::string>& creator_handle, const std::optional<bool>& rights_confirmed,
    const std::optional<std::string>& review_notes) const {
    auto record = get_character(character_id);
    if (!record) {
        return std::nullopt;
    }
    Json publishing = record->value("publishing", Json());
    if (!publishing.is_object() || publishing.empty()) {
        publishing = _publication_defaults();
    }
    publishing["status"] = status;
    if (creator_handle) {
        publishing["creator_handle"] = *creator_handle;
    }
    if (rights_confirmed) {
        publishing["rights_confirmed"] = *rights_confirmed;
    }
    if (review_notes) {
        publishing["review_notes"] = *review_notes;
    }
    // "submitted" stamps one time, "published" or "rejected" the other. A different status, such
    // as "private", keeps both earlier stamps.
    if (status == "submitted") {
        publishing["submitted_at"] = _now();
    } else if (status == "published" || status == "rejected") {
        publishing["reviewed_at"] = _now();
    }
    (*record)["publishing"] = std::move(publishing);
    return save_character(*record);
}

}  // namespace quellor::store
