#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/json_format.h"

namespace quellor::store {

namespace record_folders {
struct RecordKind;
}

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
    PersonaRecord save_persona(
        const PersonaRecord& data,
        const std::optional<std::filesystem::path>& avatar_source = std::nullopt) const;
    bool delete_persona(const std::string& persona_id) const;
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
