#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"

// The folder discipline shared by the character and persona stores: one folder per record
// holding one JSON file and an optional portrait named `avatar` plus an extension.
namespace quellor::store::record_folders {

// One kind of record folder: where the folders live and what each holds.
struct RecordKind {
    std::filesystem::path dir;                     // absolute
    std::string_view file_name;                    // "character.json"
    std::string_view fallback_name;                // folder name for a name with nothing usable
    std::string_view not_an_object;                // error text for a record that is no object
    std::function<void(config::Json&)> normalize;  // fills defaults; throws to reject
};

// Reads every record file in the direct sub-folders of `kind.dir`, normalises it, attaches
// `_folder` and sorts by the lower-cased name. Unreadable, unparsable and rejected records are
// skipped silently.
std::vector<config::Json> read_all(const RecordKind& kind);

// The first listed record with that id; none for an empty id. Reads one record file: an index
// from id to folder, kept in step by the operations below, finds it (see record_folders.cpp).
std::optional<config::Json> find_by_id(const RecordKind& kind, const std::string& id);

// A lookup that never reads a file: found (a record read or saved recently and unchanged
// since), absent (no folder holds that id) or unknown (ask find_by_id, off the UI thread).
struct CachedLookup {
    enum class State { found, absent, unknown };
    State state = State::unknown;
    config::Json record;
};
CachedLookup cached_by_id(const RecordKind& kind, const std::string& id);

// Saves a copy of `data`: stamps `id`, `created_at` and `updated_at`, runs `prepare` (may be
// empty) and the normalisation, chooses the folder (the record's own, else the stored
// record's with the same id, else a new one named after it), copies the portrait when
// `avatar_source` is an existing file, writes the file atomically and returns the record with
// `_folder`. Throws StoreError or config::FileError; a failed portrait copy writes no file.
config::Json save_record(const RecordKind& kind, const config::Json& data,
                         const std::optional<std::filesystem::path>& avatar_source,
                         const std::function<void(config::Json&)>& prepare = {});

// Removes the folder of the record with that id; false when there is none.
bool delete_record(const RecordKind& kind, const std::string& id);

// The trash: a trashed record's whole folder is renamed into trash_dir(kind) (one atomic step,
// so a crash leaves it either listed or in the trash) with a small note of when and from where.
// The note is written inside the folder first; a note left in a listed folder is ignored.
struct TrashEntry {
    std::string id;
    std::string name;
    std::string deleted_at;  // ISO-8601 UTC
    std::filesystem::path folder;
};
// "trash" beside a kind's folder, inside the same data folder.
std::filesystem::path trash_root(const std::filesystem::path& kind_dir);
// "trash/<kind folder name>" beside the kind's folder.
std::filesystem::path trash_dir(const RecordKind& kind);
// Moves the record into the trash; false when no record has that id. Throws config::FileError.
bool trash_record(const RecordKind& kind, const std::string& id);
// Saves a restored copy: the trashed record without `_folder`, under its new id, and its
// portrait; returns the saved record.
using SaveCopy = std::function<config::Json(config::Json copy,
                                            const std::optional<std::filesystem::path>& portrait)>;
// Moves a trashed record back under a free folder name and returns it (with `_folder`); none
// when the trash holds no record with that id. When a listed record has that id again, the
// trashed one comes back as a copy under a new id (saved by `save_copy`) and leaves the trash,
// so no two folders share one id. Throws config::FileError.
std::optional<config::Json> restore_record(const RecordKind& kind, const std::string& id,
                                           const SaveCopy& save_copy);
// The trashed records, most recently trashed first.
std::vector<TrashEntry> list_trash(const RecordKind& kind);
// Removes a trashed record for good; false when the trash holds none with that id.
bool delete_trashed_record(const RecordKind& kind, const std::string& id);
// Removes for good every trashed record `expired` picks; returns how many. Never throws.
std::size_t purge_trash(const RecordKind& kind,
                        const std::function<bool(const TrashEntry&)>& expired);

// Removes what saves killed midway left in the record folders: the temporary files of atomic
// writes and portrait copies, and whole folders that hold no record file and nothing but
// portraits named as a save names them and such temporary files (a first save killed before
// its record was written). A folder holding a record or anything else is kept, and so is every
// leftover changed within `min_age`, which another running copy may still be writing. Returns
// how many files and folders were removed; never throws.
std::size_t remove_crash_leftovers(const RecordKind& kind, std::chrono::seconds min_age);
// How old a leftover must be before it is removed at start.
inline constexpr std::chrono::minutes LEFTOVER_MIN_AGE{10};

// Keeps the letters and digits of any script, spaces, hyphens and underscores; trims spaces,
// turns the others into hyphens and cuts to 50 characters; `fallback` when nothing is left.
std::string safe_filename(const config::Json& name, std::string_view fallback);

// The folder of a record saved for the first time: the safe name, a hyphen and the first
// eight characters of the id (only the characters a file name can hold safely).
std::filesystem::path new_folder(const std::filesystem::path& dir, const config::Json& name,
                                 std::string_view fallback, const std::string& id);

// `avatar` plus the lower-cased source extension when it is a known image type, else ".img".
std::string portrait_file_name(const std::filesystem::path& source);

// The portrait file of a record: `avatar` must be a plain file name inside `_folder`, and no
// JSON file (the record file itself).
std::optional<std::filesystem::path> portrait_path(const config::Json& record);

// A text value as text; anything else as empty text.
std::string text_value(const config::Json& record, std::string_view key);

}  // namespace quellor::store::record_folders
