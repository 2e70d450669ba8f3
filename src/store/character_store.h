#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json_format.h"
#include "store/record_folders.h"

namespace quellor::store {

// A character definition: the open object of character.json, unknown keys kept in order.
// Records returned by the store carry `_folder`, which is never written.
using CharacterRecord = config::Json;

// The keys the store and the features above it keep for a character (identity, times, format,
// portrait, publication and catalog or review links). A new character built by a model never
// takes them from its answer.
inline constexpr std::array<std::string_view, 10> CHARACTER_BOOKKEEPING_KEYS{
    "id",         "created_at",     "updated_at",      "version",       "avatar",
    "publishing", "discover_stats", "discover_source", "review_source", "_folder"};

// The readiness checks of a publication, in order, with the labels shown next to them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> PUBLICATION_CHECKS{{
    {"name", "Character has a name"},
    {"description", "Description / summary exists"},
    {"category", "Category selected"},
    {"scenario", "At least one starting scenario"},
    {"image", "Character image included"},
}};

// The character folders on disk, package files and the submission queue. No cache and no
// lock: every call reads the disk again, so any thread may call it; the last save wins.
// Refusals throw StoreError with the text shown to the user, file failures config::FileError.
class CharacterStore {
  public:
    // Creates CHARACTERS_DIR and PUBLISHING_QUEUE_DIR.
    CharacterStore();
    CharacterStore(std::filesystem::path characters_dir, std::filesystem::path queue_dir);

    std::vector<CharacterRecord> list_characters() const;
    std::optional<CharacterRecord> get_character(const std::string& character_id) const;
    // The same without reading a file: found, absent, or unknown until get_character runs.
    record_folders::CachedLookup cached_character(const std::string& character_id) const;
    CharacterRecord save_character(
        const CharacterRecord& data,
        const std::optional<std::filesystem::path>& avatar_source = std::nullopt) const;
    bool delete_character(const std::string& character_id) const;
    // Where the user deletes: the character moves to the trash (restorable until
    // purged) instead of being removed. False when no character has that id.
    bool trash_character(const std::string& character_id) const;
    // The character back from the trash, with `_folder`; none when the trash has no such id.
    // When a character with that id exists again, it comes back as a copy under a new id.
    std::optional<CharacterRecord> restore_character(const std::string& character_id) const;
    std::vector<record_folders::TrashEntry> list_trash() const;
    bool delete_trashed_character(const std::string& character_id) const;
    // Removes for good every trashed record `expired` picks; returns how many.
    std::size_t purge_trash(
        const std::function<bool(const record_folders::TrashEntry&)>& expired) const;
    // Removes what saves killed by an earlier run left behind (temporary files, and folders of
    // a first save that never got its character.json); run at start. Returns the count.
    std::size_t remove_crash_leftovers() const;
    // The portrait file; none for a missing record, a missing file or an `avatar` that is
    // not a plain file name.
    std::optional<std::filesystem::path> avatar_path(const CharacterRecord& character) const;
    std::optional<CharacterRecord> duplicate_character(const std::string& character_id) const;

    std::optional<CharacterRecord> get_review_copy(const std::string& submission_id) const;
    CharacterRecord save_review_copy(
        const CharacterRecord& character, const std::string& submission_id,
        const std::string& creator_handle = "",
        const std::optional<std::filesystem::path>& avatar_source = std::nullopt) const;

    // The five checks of PUBLICATION_CHECKS as an object of booleans, in that order.
    config::Json publication_checklist(const CharacterRecord& character) const;
    std::optional<CharacterRecord> set_publication_status(
        const std::string& character_id, const std::string& status,
        const std::optional<std::string>& creator_handle = std::nullopt,
        const std::optional<bool>& rights_confirmed = std::nullopt,
        const std::optional<std::string>& review_notes = std::nullopt) const;

    // Package files (ZIP). Export returns the path actually written.
    std::filesystem::path export_package(const std::string& character_id,
                                         const std::filesystem::path& destination_path) const;
    std::filesystem::path queue_submission(
        const std::string& character_id,
        const std::optional<std::filesystem::path>& destination_path = std::nullopt) const;
    CharacterRecord import_package(const std::filesystem::path& package_path) const;

    // Folder-name rule shared with personas; `fallback` when nothing usable is left.
    static std::string _safe_filename(const config::Json& name,
                                      std::string_view fallback = "character");
    // Fills in the defaults; throws StoreError for a record that is not an object.
    static void _normalize(CharacterRecord& record);
    static config::Json _publication_defaults();
    static config::Json _stats_defaults();
    static std::string _now();

    const std::filesystem::path& characters_dir() const { return characters_dir_; }

  private:
    record_folders::RecordKind kind() const;

    std::filesystem::path characters_dir_;
    std::filesystem::path queue_dir_;
};

}  // namespace quellor::store
