#include "store/record_folders.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/uuid.h"
#include "store/file_reads.h"
#include "store/store_error.h"

namespace quellor::store::record_folders {

namespace fs = std::filesystem;
using config::Json;

namespace {
constexpr std::size_t kMaxFolderNameChars = 50;
constexpr std::size_t kFolderIdChars = 8;
constexpr std::string_view kPortraitStem = "avatar";
constexpr std::string_view kImageExtensions[] = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
constexpr std::string_view kOtherImageExtension = ".img";

bool is_letter_or_digit(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The record's `_folder` when it names an existing folder directly inside `dir`.
std::optional<fs::path> own_folder(const Json& record, const fs::path& dir) {
    const std::string folder = text_value(record, "_folder");
    if (folder.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path path = fs::weakly_canonical(config::path_from_text(folder), ec);
    if (ec || !fs::is_directory(path, ec)) {
        return std::nullopt;
    }
    if (path.parent_path() != fs::weakly_canonical(dir, ec) || ec) {
        return std::nullopt;
    }
    return fs::absolute(config::path_from_text(folder));
}

// Sets `id` (a new UUID when missing or empty), `created_at` when absent and `updated_at`.
// True when the id is new, so no stored record can have it.
bool stamp_for_save(Json& record) {
    const auto id = record.find("id");
    const bool fresh = id == record.end() || !id->is_string() || id->get<std::string>().empty();
    if (fresh) {
        record["id"] = config::uuid4();
    }
    const std::string now = config::utc_now_text();
    if (!record.contains("created_at")) {
        record["created_at"] = now;
    }
    record["updated_at"] = now;
    return fresh;
}

// A portrait copied into a record's folder under a temporary name, put in place only once the
// record that names it is written: a failed write (a full disk) keeps the old pair.
struct StagedPortrait {
    std::string name;
    fs::path temp;
};

// Copies the portrait into the folder's temporary file, keeping its modification time.
StagedPortrait stage_portrait(const fs::path& source, const fs::path& folder) {
    const std::string name = portrait_file_name(source);
    // Through a temporary file, so a portrait copied onto itself stays whole.
    const fs::path temp = config::temp_path_for(folder / name);
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        const auto mtime = fs::last_write_time(source, ec);
        if (!ec) {
            fs::last_write_time(temp, mtime, ec);
        }
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw config::FileError("Could not copy the portrait " + config::path_text(source) + ": " +
                                ec.message());
    }
    return {name, temp};
}

// --- the id index ------------------------------------------------------------------------
// Lookups by id read one record file instead of every folder: an index from id to folder is
// built by the first listing or lookup and kept in step by this file's saves, deletions, trash
// moves and restores. Folders added, removed or renamed behind its back change the kind
// folder's modification time, which every lookup compares, and the index is built again. A
// record file edited in place (an id changed by hand) leaves that time alone: a miss compares
// the record files' stamps taken at listing, and a changed one has the folder listed again.
// Two folders holding the same id: the one listed first (by lower-cased name, then folder
// path) is the one found, as a scan of the listing would find it.

struct FileStamp {
    fs::file_time_type mtime{};
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto size = fs::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    return FileStamp{mtime, size};
}

std::optional<fs::file_time_type> dir_mtime(const fs::path& dir) {
    std::error_code ec;
    const auto mtime = fs::last_write_time(dir, ec);
    return ec ? std::nullopt : std::optional(mtime);
}

struct IndexEntry {
    std::string sort_key;
    fs::path folder;
};

// Records recently looked up or saved, by folder; checked against the file before use.
constexpr std::size_t kMaxCachedRecords = 64;

// A folder's time is kept in coarse ticks: a change made in the same tick as the listing would
// not move it. A listing of a folder that changed this recently cannot vouch that an id it
// lacks is absent; such an index looks again on a miss.
constexpr std::chrono::milliseconds kQuietBeforeListing{100};

struct FolderIndex {
    std::mutex mutex;
    bool built = false;
    bool misses_trusted = false;
    std::optional<fs::file_time_type> built_mtime;
    std::unordered_map<std::string, std::vector<IndexEntry>> by_id;
    std::unordered_map<std::string, std::pair<Json, FileStamp>> records;
    // Every listed folder's record file as it was when read (none: no file then).
    std::map<fs::path, std::optional<FileStamp>> listed_files;
};

// One index per kind folder, shared by every store on it (and every thread).
FolderIndex& folder_index(const fs::path& dir) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::unique_ptr<FolderIndex>> registry;
    const std::lock_guard lock(registry_mutex);
    auto& slot = registry[dir.lexically_normal()];
    if (!slot) {
        slot = std::make_unique<FolderIndex>();
    }
    return *slot;
}

std::string sort_key_of(const Json& record) {
    const auto name = record.find("name");
    return (name != record.end() && name->is_string())
               ? config::unicode_lower(name->get<std::string>())
               : std::string();
}

// Under the index's lock.
void index_remove(FolderIndex& index, const fs::path& folder) {
    for (auto it = index.by_id.begin(); it != index.by_id.end();) {
        std::erase_if(it->second, [&](const IndexEntry& e) { return e.folder == folder; });
        it = it->second.empty() ? index.by_id.erase(it) : std::next(it);
    }
    index.records.erase(config::path_text(folder));
    index.listed_files.erase(folder);
}

// Under the index's lock.
void index_put(FolderIndex& index, const std::string& id, std::string sort_key,
               const fs::path& folder, std::string_view kind_file) {
    index_remove(index, folder);
    index.listed_files[folder] = stamp_of(folder / kind_file);
    auto& entries = index.by_id[id];
    entries.push_back({std::move(sort_key), folder});
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.folder < b.folder;
    });
}

// Under the index's lock: remembers a record read or written just now.
void cache_record(FolderIndex& index, const RecordKind& kind, const fs::path& folder,
                  const Json& record) {
    const auto stamp = stamp_of(folder / kind.file_name);
    if (!stamp) {
        return;
    }
    if (index.records.size() >= kMaxCachedRecords) {
        index.records.clear();
    }
    index.records[config::path_text(folder)] = {record, *stamp};
}

// Under the index's lock: the kind folder changed by this process; the index, fresh before,
// stays fresh.
void changed_folder(FolderIndex& index, const fs::path& dir,
                    const std::optional<fs::file_time_type>& before) {
    if (index.built && index.built_mtime == before) {
        index.built_mtime = dir_mtime(dir);
        index.misses_trusted = false;
    }
}

bool index_fresh(const FolderIndex& index, const fs::path& dir) {
    return index.built && index.built_mtime && index.built_mtime == dir_mtime(dir);
}

// Under the index's lock: whether a listed folder's record file changed since it was read.
bool listed_file_changed(const FolderIndex& index, std::string_view kind_file) {
    return std::any_of(
        index.listed_files.begin(), index.listed_files.end(),
        [&](const auto& listed) { return stamp_of(listed.first / kind_file) != listed.second; });
}

// The record file of one folder, normalised and with `_folder`; none when unreadable.
std::optional<Json> read_record(const RecordKind& kind, const fs::path& folder) {
    const fs::path file = folder / kind.file_name;
    note_file_read(file);
    const auto text = config::read_file(file);
    if (!text) {
        return std::nullopt;
    }
    Json record = config::parse_json_or_discarded(*text);
    if (!record.is_object()) {
        return std::nullopt;
    }
    try {
        kind.normalize(record);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    record["_folder"] = config::path_text(folder);
    return record;
}
}  // namespace

std::vector<Json> read_all(const RecordKind& kind) {
    const auto listed_mtime = dir_mtime(kind.dir);
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(kind.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            folders.push_back(it->path());
        }
    }
    // Enumeration order differs between file systems; a fixed order keeps ties stable.
    std::sort(folders.begin(), folders.end());

    struct Entry {
        std::string sort_key;
        Json record;
    };
    std::vector<Entry> entries;
    entries.reserve(folders.size());
    std::map<fs::path, std::optional<FileStamp>> listed_files;
    for (const fs::path& folder : folders) {
        // Taken before the read, so an edit made meanwhile shows as a change.
        listed_files[folder.lexically_normal()] = stamp_of(folder / kind.file_name);
        auto record = read_record(kind, folder);
        if (record) {
            std::string key = sort_key_of(*record);
            entries.push_back({std::move(key), std::move(*record)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
    // A whole listing is the index's best source.
    FolderIndex& index = folder_index(kind.dir);
    {
        const std::lock_guard lock(index.mutex);
        index.by_id.clear();
        index.listed_files = std::move(listed_files);
        for (const Entry& entry : entries) {
            const std::string id = text_value(entry.record, "id");
            if (!id.empty()) {
                index.by_id[id].push_back(
                    {entry.sort_key, config::path_from_text(text_value(entry.record, "_folder"))
                                         .lexically_normal()});
            }
        }
        index.built = listed_mtime.has_value();
        index.built_mtime = listed_mtime;
        index.misses_trusted =
            listed_mtime && fs::file_time_type::clock::now() - *listed_mtime > kQuietBeforeListing;
    }
    std::vector<Json> out;
    out.reserve(entries.size());
    for (Entry& entry : entries) {
        out.push_back(std::move(entry.record));
    }
    return out;
}

std::optional<Json> find_by_id(const RecordKind& kind, const std::string& id) {
    if (id.empty()) {
        return std::nullopt;
    }
    FolderIndex& index = folder_index(kind.dir);
    // A folder changed behind the index's back is found by listing again, once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<fs::path> candidates;
        bool fresh = false;
        bool misses_trusted = false;
        {
            const std::lock_guard lock(index.mutex);
            fresh = index_fresh(index, kind.dir);
            if (fresh) {
                if (const auto it = index.by_id.find(id); it != index.by_id.end()) {
                    for (const IndexEntry& entry : it->second) {
                        candidates.push_back(entry.folder);
                    }
                }
                misses_trusted =
                    index.misses_trusted &&
                    (!candidates.empty() || !listed_file_changed(index, kind.file_name));
            }
        }
        if (!fresh) {
            read_all(kind);
            continue;
        }
        bool stale = candidates.empty() && attempt < 2 && !misses_trusted;
        for (const fs::path& folder : candidates) {
            {
                const std::lock_guard lock(index.mutex);
                const auto cached = index.records.find(config::path_text(folder));
                if (cached != index.records.end() &&
                    stamp_of(folder / kind.file_name) == cached->second.second) {
                    return cached->second.first;
                }
            }
            auto record = read_record(kind, folder);
            if (record && text_value(*record, "id") == id) {
                const std::lock_guard lock(index.mutex);
                cache_record(index, kind, folder, *record);
                return record;
            }
            stale = true;
        }
        if (!stale) {
            return std::nullopt;
        }
        const std::lock_guard lock(index.mutex);
        index.built = false;
    }
    return std::nullopt;
}

CachedLookup cached_by_id(const RecordKind& kind, const std::string& id) {
    if (id.empty()) {
        return {CachedLookup::State::absent, {}};
    }
    FolderIndex& index = folder_index(kind.dir);
    const std::lock_guard lock(index.mutex);
    if (!index_fresh(index, kind.dir)) {
        return {CachedLookup::State::unknown, {}};
    }
    const auto it = index.by_id.find(id);
    if (it == index.by_id.end()) {
        return {index.misses_trusted ? CachedLookup::State::absent : CachedLookup::State::unknown,
                {}};
    }
    const fs::path& folder = it->second.front().folder;
    const auto cached = index.records.find(config::path_text(folder));
    if (cached != index.records.end() &&
        stamp_of(folder / kind.file_name) == cached->second.second) {
        return {CachedLookup::State::found, cached->second.first};
    }
    return {CachedLookup::State::unknown, {}};
}

Json save_record(const RecordKind& kind, const Json& data,
                 const std::optional<fs::path>& avatar_source,
                 const std::function<void(Json&)>& prepare) {
    if (!data.is_object()) {
        throw StoreError(std::string(kind.not_an_object));
    }
    Json record = data;
    const bool fresh_id = stamp_for_save(record);
    if (prepare) {
        prepare(record);
    }
    kind.normalize(record);

    fs::path folder;
    if (auto own = own_folder(record, kind.dir)) {
        folder = *own;
    } else if (auto stored = fresh_id ? std::nullopt : find_by_id(kind, text_value(record, "id"))) {
        folder = config::path_from_text(text_value(*stored, "_folder"));
    } else {
        folder = new_folder(kind.dir, record.value("name", Json()), kind.fallback_name,
                            text_value(record, "id"));
    }
    const auto before = dir_mtime(kind.dir);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw config::FileError("Could not create the folder " + config::path_text(folder) + ": " +
                                ec.message());
    }
    std::error_code source_ec;
    std::optional<StagedPortrait> portrait;
    if (avatar_source && !avatar_source->empty() &&
        fs::is_regular_file(*avatar_source, source_ec)) {
        portrait = stage_portrait(*avatar_source, folder);
        record["avatar"] = portrait->name;
    }
    record.erase("_folder");
    try {
        config::write_file_atomically(folder / kind.file_name, config::dump_record_json(record));
    } catch (...) {
        if (portrait) {
            std::error_code ignored;
            fs::remove(portrait->temp, ignored);
        }
        throw;
    }
    if (portrait) {
        config::commit_temp_file(portrait->temp, folder / portrait->name);
    }
    record["_folder"] = config::path_text(folder);
    FolderIndex& index = folder_index(kind.dir);
    const std::lock_guard lock(index.mutex);
    changed_folder(index, kind.dir, before);
    const fs::path key = folder.lexically_normal();
    index_put(index, text_value(record, "id"), sort_key_of(record), key, kind.file_name);
    cache_record(index, kind, key, record);
    return record;
}

namespace {
// Forgets a folder that left the kind folder.
void forget_folder(const RecordKind& kind, const fs::path& folder,
                   const std::optional<fs::file_time_type>& before) {
    FolderIndex& index = folder_index(kind.dir);
    const std::lock_guard lock(index.mutex);
    changed_folder(index, kind.dir, before);
    index_remove(index, folder.lexically_normal());
}
}  // namespace

bool delete_record(const RecordKind& kind, const std::string& id) {
    const auto record = find_by_id(kind, id);
    if (!record) {
        return false;
    }
    const fs::path folder = config::path_from_text(text_value(*record, "_folder"));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return false;
    }
    const auto before = dir_mtime(kind.dir);
    fs::remove_all(folder, ec);
    forget_folder(kind, folder, before);
    return !ec;
}

namespace {
constexpr std::string_view kTrashNoteName = "trash.json";

RecordKind trash_kind(const RecordKind& kind) {
    RecordKind trashed = kind;
    trashed.dir = trash_dir(kind);
    return trashed;
}

// `wanted`, or the first of "<wanted>-2", "<wanted>-3", ... that does not exist yet.
fs::path free_folder(const fs::path& wanted) {
    std::error_code ec;
    if (!fs::exists(wanted, ec)) {
        return wanted;
    }
    for (int n = 2;; ++n) {
        fs::path candidate = wanted;
        candidate += "-" + std::to_string(n);
        if (!fs::exists(candidate, ec)) {
            return candidate;
        }
    }
}

void move_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
        throw config::FileError("Could not move the folder " + config::path_text(from) + ": " +
                                ec.message());
    }
}

// When the record was trashed: the note's time, else (a note lost) the folder's own time.
std::string trashed_at(const fs::path& folder) {
    const auto note = config::read_file(folder / kTrashNoteName, 64 * 1024);
    if (note) {
        const Json parsed = config::parse_json_or_discarded(*note);
        if (parsed.is_object() && parsed.value("deleted_at", Json()).is_string()) {
            return parsed["deleted_at"].get<std::string>();
        }
    }
    std::error_code ec;
    const auto mtime = fs::last_write_time(folder, ec);
    if (ec) {
        return config::utc_now_text();
    }
    return config::iso_timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(mtime)));
}
}  // namespace

fs::path trash_root(const fs::path& kind_dir) {
    return kind_dir.parent_path() / "trash";
}

fs::path trash_dir(const RecordKind& kind) {
    return trash_root(kind.dir) / kind.dir.filename();
}

bool trash_record(const RecordKind& kind, const std::string& id) {
    const auto record = find_by_id(kind, id);
    if (!record) {
        return false;
    }
    const fs::path folder = config::path_from_text(text_value(*record, "_folder"));
    Json note = Json::object();
    note["deleted_at"] = config::utc_now_text();
    note["folder"] = config::path_text(folder.filename());
    config::write_file_atomically(folder / kTrashNoteName, config::dump_record_json(note));
    const fs::path dir = trash_dir(kind);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw config::FileError("Could not create the folder " + config::path_text(dir) + ": " +
                                ec.message());
    }
    const auto before = dir_mtime(kind.dir);
    move_folder(folder, free_folder(dir / folder.filename()));
    forget_folder(kind, folder, before);
    return true;
}

std::optional<Json> restore_record(const RecordKind& kind, const std::string& id,
                                   const SaveCopy& save_copy) {
    const auto record = find_by_id(trash_kind(kind), id);
    if (!record) {
        return std::nullopt;
    }
    if (find_by_id(kind, id)) {
        // The id is live again (a record seeded anew under a fixed id, say).
        Json copy = *record;
        copy.erase("_folder");
        copy["id"] = config::uuid4();
        Json saved = save_copy(std::move(copy), portrait_path(*record));
        delete_trashed_record(kind, id);
        return saved;
    }
    const fs::path from = config::path_from_text(text_value(*record, "_folder"));
    std::error_code ec;
    fs::create_directories(kind.dir, ec);
    const fs::path to = free_folder(kind.dir / from.filename());
    const auto before = dir_mtime(kind.dir);
    move_folder(from, to);
    fs::remove(to / kTrashNoteName, ec);  // a note left behind is harmless
    Json restored = *record;
    restored["_folder"] = config::path_text(to);
    {
        FolderIndex& index = folder_index(kind.dir);
        const std::lock_guard lock(index.mutex);
        changed_folder(index, kind.dir, before);
        index_put(index, id, sort_key_of(restored), to.lexically_normal(), kind.file_name);
    }
    return restored;
}

std::vector<TrashEntry> list_trash(const RecordKind& kind) {
    std::vector<TrashEntry> out;
    for (const Json& record : read_all(trash_kind(kind))) {
        const fs::path folder = config::path_from_text(text_value(record, "_folder"));
        out.push_back(
            {text_value(record, "id"), text_value(record, "name"), trashed_at(folder), folder});
    }
    std::stable_sort(out.begin(), out.end(), [](const TrashEntry& a, const TrashEntry& b) {
        return a.deleted_at > b.deleted_at;
    });
    return out;
}

bool delete_trashed_record(const RecordKind& kind, const std::string& id) {
    return delete_record(trash_kind(kind), id);
}

std::size_t purge_trash(const RecordKind& kind,
                        const std::function<bool(const TrashEntry&)>& expired) {
    std::size_t removed = 0;
    for (const TrashEntry& entry : list_trash(kind)) {
        if (expired(entry)) {
            std::error_code ec;
            fs::remove_all(entry.folder, ec);
            removed += ec ? 0 : 1;
        }
    }
    return removed;
}

std::string safe_filename(const Json& name, std::string_view fallback) {
    const std::string text = name.is_string() ? name.get<std::string>() : std::string();
    std::string kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            continue;
        }
        if (c == ' ' || c == '-' || c == '_' || is_letter_or_digit(c)) {
            kept.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string(fallback);
    }
    kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
    std::replace(kept.begin(), kept.end(), ' ', '-');
    return config::utf8_prefix(kept, kMaxFolderNameChars);
}

fs::path new_folder(const fs::path& dir, const Json& name, std::string_view fallback,
                    const std::string& id) {
    std::string id_part;
    for (char c : config::utf8_prefix(id, kFolderIdChars)) {
        // An id from another program must never turn into a path separator or "..".
        id_part.push_back(is_ascii_alnum(c) || c == '-' || c == '_' ? c : '_');
    }
    return dir / (safe_filename(name, fallback) + "-" + id_part);
}

std::string portrait_file_name(const fs::path& source) {
    const std::string ext = config::ascii_lower(config::path_text(source.extension()));
    for (std::string_view known : kImageExtensions) {
        if (ext == known) {
            return std::string(kPortraitStem) + ext;
        }
    }
    return std::string(kPortraitStem) + std::string(kOtherImageExtension);
}

std::optional<fs::path> portrait_path(const Json& record) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const std::string avatar = text_value(record, "avatar");
    const std::string folder = text_value(record, "_folder");
    if (avatar.empty() || folder.empty()) {
        return std::nullopt;
    }
    if (avatar == "." || avatar == ".." ||
        avatar.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
        return std::nullopt;
    }
    // The record's own file is never its portrait (a package may claim it is).
    if (config::ascii_lower(fs::path(avatar).extension().string()) == ".json") {
        return std::nullopt;
    }
    const fs::path path = config::path_from_text(folder) / config::path_from_text(avatar);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return path;
}

namespace {
// A portrait name that save_record writes: "avatar" plus one of the mapped extensions.
bool is_portrait_name(const std::string& name) {
    if (name.rfind(kPortraitStem, 0) != 0) {
        return false;
    }
    const std::string_view ext = std::string_view(name).substr(kPortraitStem.size());
    return ext == kOtherImageExtension ||
           std::find(std::begin(kImageExtensions), std::end(kImageExtensions), ext) !=
               std::end(kImageExtensions);
}

bool old_enough(const fs::path& path, fs::file_time_type newest_allowed) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    return !ec && time <= newest_allowed;
}
}  // namespace

std::size_t remove_crash_leftovers(const RecordKind& kind, std::chrono::seconds min_age) {
    const auto newest_allowed = fs::file_time_type::clock::now() - min_age;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(kind.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // A link is never followed: nothing outside the store's own folders is touched.
        if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) {
            continue;
        }
        const fs::path folder = it->path();
        std::vector<fs::path> temp_files;
        bool has_record = false;
        bool only_own_files = true;
        bool all_old = old_enough(folder, newest_allowed);
        std::error_code list_ec;
        for (fs::directory_iterator inner(folder, list_ec), inner_end;
             !list_ec && inner != inner_end; inner.increment(list_ec)) {
            const fs::path& path = inner->path();
            const std::string name = config::path_text(path.filename());
            std::error_code type_ec;
            const bool regular = inner->is_regular_file(type_ec) && !inner->is_symlink(type_ec);
            all_old = all_old && old_enough(path, newest_allowed);
            if (name == kind.file_name) {
                has_record = true;
            } else if (regular && config::is_temp_file_name(path)) {
                if (old_enough(path, newest_allowed)) {
                    temp_files.push_back(path);
                }
            } else if (!regular || !is_portrait_name(name)) {
                only_own_files = false;
            }
        }
        if (list_ec) {
            continue;
        }
        if (!has_record && only_own_files && all_old) {
            // A first save killed before its record was written: the folder holds nothing
            // but what that save copied in.
            std::error_code remove_ec;
            fs::remove_all(folder, remove_ec);
            removed += remove_ec ? 0 : 1;
            continue;
        }
        for (const fs::path& temp : temp_files) {
            std::error_code remove_ec;
            removed += fs::remove(temp, remove_ec) ? 1 : 0;
        }
    }
    return removed;
}

std::string text_value(const Json& record, std::string_view key) {
    if (!record.is_object()) {
        return {};
    }
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace quellor::store::record_folders
