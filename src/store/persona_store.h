#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/json_format.h"
#include "store/record_folders.h"

namespace quellor::store {

// A user persona: the open object of persona.json. Records returned by the store carry
// `_folder`, which is never written.
using PersonaRecord = config::Json;

// One folder per persona under PERSONAS_DIR. No cache: every call reads the disk again.
// Called from the UI thread; file failures throw config::FileError.
class PersonaStore {
  public:
    PersonaStore();
    explicit PersonaStore(std::filesystem::path personas_dir);

    std::vector<PersonaRecord> list_personas() const;
    std::optional<PersonaRecord> get_persona(const std::string& persona_id) const;
    // The same without reading a file: found, absent, or unknown until get_persona runs.
    record_folders::CachedLookup cached_persona(const std::string& persona_id) const;
    PersonaRecord save_persona(
        const PersonaRecord& data,
        const std::optional<std::filesystem::path>& avatar_source = std::nullopt) const;
    bool delete_persona(const std::string& persona_id) const;
    // Where the user deletes: the persona moves to the trash (restorable until
    // purged) instead of being removed. False when no persona has that id.
    bool trash_persona(const std::string& persona_id) const;
    // The persona back from the trash, with `_folder`; none when the trash has no such id.
    // When a persona with that id exists again, it comes back as a copy under a new id.
    std::optional<PersonaRecord> restore_persona(const std::string& persona_id) const;
    std::vector<record_folders::TrashEntry> list_trash() const;
    bool delete_trashed_persona(const std::string& persona_id) const;
    // Removes for good every trashed record `expired` picks; returns how many.
    std::size_t purge_trash(
        const std::function<bool(const record_folders::TrashEntry&)>& expired) const;
    // Removes what saves killed by an earlier run left behind (temporary files, and folders of
    // a first save that never got its persona.json); run at start. Returns the count.
    std::size_t remove_crash_leftovers() const;
    std::optional<PersonaRecord> duplicate_persona(const std::string& persona_id) const;
    std::optional<std::filesystem::path> avatar_path(const PersonaRecord& persona) const;
    // The frozen copy stored with a conversation: normalised, without `_folder`; none (null)
    // for a missing persona.
    config::Json snapshot(const PersonaRecord& persona) const;

    // Fills in the defaults of absent keys; throws StoreError for a non-object.
    static void _normalize(PersonaRecord& record);

  private:
    record_folders::RecordKind kind() const;

    std::filesystem::path personas_dir_;
};

}  // namespace quellor::store
