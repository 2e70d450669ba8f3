#include "store/persona_store.h"

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/uuid.h"
#include "store/record_folders.h"
#include "store/store_error.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;

namespace {
constexpr std::string_view kRecordFile = "persona.json";
}  // namespace

PersonaStore::PersonaStore() : PersonaStore(config::data_locations().PERSONAS_DIR) {}

PersonaStore::PersonaStore(fs::path personas_dir) : personas_dir_(fs::absolute(personas_dir)) {
    std::error_code ec;
    fs::create_directories(personas_dir_, ec);
    if (ec) {
        throw config::FileError("Could not create the folder " + config::path_text(personas_dir_) +
                                ": " + ec.message());
    }
}

std::size_t PersonaStore::remove_crash_leftovers() const {
    return rf::remove_crash_leftovers(kind(), rf::LEFTOVER_MIN_AGE);
}

void PersonaStore::_normalize(PersonaRecord& record) {
    if (!record.is_object()) {
        throw StoreError("A persona must be a JSON object.");
    }
    if (!record.contains("version")) {
        record["version"] = 1;
    }
    if (!record.contains("name")) {
        record["name"] = "Persona";
    }
    if (!record.contains("address_as")) {
        record["address_as"] = record["name"];
    }
    for (const char* key : {"pronouns", "appearance", "description"}) {
        if (!record.contains(key)) {
            record[key] = "";
        }
    }
}

rf::RecordKind PersonaStore::kind() const {
    return {personas_dir_, kRecordFile, "persona", "A persona must be a JSON object.",
            &PersonaStore::_normalize};
}

std::vector<PersonaRecord> PersonaStore::list_personas() const {
    return rf::read_all(kind());
}

std::optional<PersonaRecord> PersonaStore::get_persona(const std::string& persona_id) const {
    return rf::find_by_id(kind(), persona_id);
}

rf::CachedLookup PersonaStore::cached_persona(const std::string& persona_id) const {
    return rf::cached_by_id(kind(), persona_id);
}

PersonaRecord PersonaStore::save_persona(const PersonaRecord& data,
                                         const std::optional<fs::path>& avatar_source) const {
    return rf::save_record(kind(), data, avatar_source);
}

bool PersonaStore::delete_persona(const std::string& persona_id) const {
    return rf::delete_record(kind(), persona_id);
}

bool PersonaStore::trash_persona(const std::string& persona_id) const {
    return rf::trash_record(kind(), persona_id);
}

std::optional<PersonaRecord> PersonaStore::restore_persona(const std::string& persona_id) const {
    return rf::restore_record(kind(), persona_id,
                              [this](PersonaRecord copy, const std::optional<fs::path>& portrait) {
                                  return save_persona(copy, portrait);
                              });
}

std::vector<rf::TrashEntry> PersonaStore::list_trash() const {
    return rf::list_trash(kind());
}

bool PersonaStore::delete_trashed_persona(const std::string& persona_id) const {
    return rf::delete_trashed_record(kind(), persona_id);
}

std::size_t PersonaStore::purge_trash(
    const std::function<bool(const rf::TrashEntry&)>& expired) const {
    return rf::purge_trash(kind(), expired);
}

std::optional<PersonaRecord> PersonaStore::duplicate_persona(const std::string& persona_id) const {
    const auto source = get_persona(persona_id);
    if (!source) {
        return std::nullopt;
    }
    PersonaRecord copy = *source;
    copy.erase("_folder");
    copy["id"] = config::uuid4();
    const std::string name = rf::text_value(*source, "name");
    copy["name"] = (name.empty() ? std::string("Persona") : name) + " Copy";
    const std::string now = config::utc_now_text();
    copy["created_at"] = now;
    copy["updated_at"] = now;
    return save_persona(copy, avatar_path(*source));
}

std::optional<fs::path> PersonaStore::avatar_path(const PersonaRecord& persona) const {
    return rf::portrait_path(persona);
}

Json PersonaStore::snapshot(const PersonaRecord& persona) const {
    if (!persona.is_object()) {
        return nullptr;
    }
    Json copy = persona;
    copy.erase("_folder");
    _normalize(copy);
    return copy;
}

}  // namespace quellor::store
