#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"
#include "store/store_error.h"
#include "support/fuzz_support.h"

// The checks shared by the character and persona record targets: the input is the text of a
// record file that another program or an older version left in the data folder.
namespace quellor::fuzz {

struct RecordKind {
    std::filesystem::path dir;
    std::string file_name;
    std::function<void(config::Json&)> normalize;
    std::function<std::vector<config::Json>()> list;
    std::function<config::Json(const config::Json&)> save;
    std::vector<std::string> default_keys;  // present in every normalised record
    std::vector<std::string> merged_keys;   // objects merged with defaults, old entries kept
    std::vector<std::string> save_stamps;   // keys a save may set or change
    bool save_may_refuse = false;           // a listed record the save rejects (bad version)
};

inline std::string text(const config::Json& value) {
    return value.dump(-1, ' ', true, config::Json::error_handler_t::replace);
}

inline config::Json without(config::Json record, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        record.erase(key);
    }
    return record;
}

// Whether every entry of `original` is still in `now` with the same value.
inline bool keeps_entries(const config::Json& original, const config::Json& now) {
    for (const auto& [key, value] : original.items()) {
        const auto it = now.find(key);
        if (it == now.end() || *it != value) {
            return false;
        }
    }
    return true;
}

inline void check_normalize(const RecordKind& kind, const config::Json& parsed) {
    config::Json record = parsed;
    bool refused = false;
    try {
        kind.normalize(record);
    } catch (const store::StoreError&) {
        refused = true;
    }
    FUZZ_CHECK(refused == !parsed.is_object(), text(parsed));
    if (refused) {
        return;
    }
    for (const auto& key : kind.default_keys) {
        FUZZ_CHECK(record.contains(key), key + " missing from " + text(record));
    }
    for (const auto& [key, value] : parsed.items()) {
        const bool merged = std::find(kind.merged_keys.begin(), kind.merged_keys.end(), key) !=
                            kind.merged_keys.end();
        if (!merged) {
            FUZZ_CHECK(record.contains(key) && record[key] == value, key + ": " + text(record));
        } else if (value.is_object()) {
            FUZZ_CHECK(record[key].is_object() && keeps_entries(value, record[key]),
                       key + ": " + text(record));
        }
    }
    config::Json twice = record;
    kind.normalize(twice);
    FUZZ_CHECK(twice == record, "normalising again changed " + text(record));
}

inline void run_record_target(const RecordKind& kind, const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const config::Json parsed = config::parse_json_or_discarded(bytes);
    if (!parsed.is_discarded()) {
        check_normalize(kind, parsed);
    }

    // The same text as a record file on disk.
    const std::filesystem::path folder = kind.dir / "left-by-another-program";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / kind.file_name;
    write_bytes(file, bytes);
    const auto listed = kind.list();
    FUZZ_CHECK(read_bytes(file) == bytes, "listing changed the record file");
    FUZZ_CHECK(listed.size() <= 1, "one file listed as " + std::to_string(listed.size()));
    if (listed.empty()) {
        empty_folder(kind.dir);
        return;
    }
    config::Json expected = parsed;
    kind.normalize(expected);
    const config::Json& record = listed.front();
    FUZZ_CHECK(record.value("_folder", std::string()) == folder.string(), text(record));
    FUZZ_CHECK(without(record, {"_folder"}) == without(expected, {"_folder"}), text(record));

    // Saved again, it stays in its folder and keeps every value but the save stamps.
    config::Json saved;
    try {
        saved = kind.save(record);
    } catch (const store::StoreError&) {
        FUZZ_CHECK(kind.save_may_refuse, "save refused " + text(record));
        empty_folder(kind.dir);
        return;
    }
    const auto again = kind.list();
    FUZZ_CHECK(again.size() == 1, "saving made " + std::to_string(again.size()) + " records");
    FUZZ_CHECK(again.front() == saved, "saved " + text(saved) + "\nread  " + text(again.front()));
    FUZZ_CHECK(saved.value("_folder", std::string()) == folder.string(), text(saved));
    auto ignored = kind.save_stamps;
    ignored.push_back("_folder");
    FUZZ_CHECK(without(saved, ignored) == without(record, ignored),
               "before " + text(record) + "\nafter  " + text(saved));
    empty_folder(kind.dir);
}

}  // namespace quellor::fuzz
