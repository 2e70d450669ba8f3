// Character package import: a file from another computer either fails with the store's own
// error or becomes a character that reads back as it was saved, exports and imports again as
// the same character, and leaves no stray files.
//
// Input: the first byte chooses the form. Even: the rest is the package file as is. Odd: the
// rest is "<character.json>\0<member name>\0<member bytes>", packed by libzip into a valid
// archive (deflated when bit 1 is set), so the record path is reached past the checksums.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "store/character_store.h"
#include "store/store_error.h"
#include "support/fuzz_support.h"

namespace fs = std::filesystem;
using quellor::config::Json;
using quellor::store::CharacterStore;

namespace {

void add_member(zip_t* archive, const std::string& name, const std::string& bytes, bool deflate) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return;  // a name libzip itself refuses (duplicate, empty): simply left out
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
}

// Packs the members; false when libzip cannot write this archive at all.
bool pack(const fs::path& path, std::string_view spec, bool deflate) {
    const auto first = spec.find('\0');
    const std::string json(spec.substr(0, first));
    std::string name;
    std::string bytes;
    if (first != std::string_view::npos) {
        const std::string_view rest = spec.substr(first + 1);
        const auto second = rest.find('\0');
        name = std::string(rest.substr(0, second));
        if (second != std::string_view::npos) {
            bytes = std::string(rest.substr(second + 1));
        }
    }
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        return false;
    }
    add_member(archive, "character.json", json, deflate);
    if (!name.empty()) {
        add_member(archive, name, bytes, deflate);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    return true;
}

std::string text(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Json without(Json record, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        record.erase(key);
    }
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto& root = quellor::fuzz::DataRoot::get();
    const auto where = quellor::config::data_locations();
    static const CharacterStore store;
    const fs::path package = root.path() / "input.quellor-character";
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        quellor::fuzz::write_bytes(package, rest);
    } else if (!pack(package, rest, (data[0] & 2) != 0)) {
        return 0;
    }
    const auto before = quellor::fuzz::read_bytes(package);

    std::optional<Json> imported;
    try {
        imported = store.import_package(package);
    } catch (const quellor::store::StoreError&) {
    } catch (const quellor::config::FileError&) {
    }

    FUZZ_CHECK(quellor::fuzz::read_bytes(package) == before, "the package file changed");
    FUZZ_CHECK(fs::is_empty(root.path() / "tmp"), "the import left temporary files behind");
    const auto listed = store.list_characters();
    if (!imported) {
        FUZZ_CHECK(listed.empty(), "a refused package left a character: " + text(listed[0]));
        return 0;
    }

    const Json& record = *imported;
    FUZZ_CHECK(record.is_object() && record.contains("id") && record["id"].is_string(),
               text(record));
    FUZZ_CHECK(listed.size() == 1, "characters listed: " + std::to_string(listed.size()));
    const fs::path folder = record.value("_folder", std::string());
    FUZZ_CHECK(folder.parent_path() == where.CHARACTERS_DIR, folder.string());

    // Saved and read back, the record is the one the import returned.
    const auto loaded = store.get_character(record["id"].get<std::string>());
    FUZZ_CHECK(loaded.has_value(), text(record));
    FUZZ_CHECK(*loaded == record, "returned " + text(record) + "\nloaded   " + text(*loaded));

    // A portrait the record names lies inside its own folder.
    if (const auto portrait = store.avatar_path(*loaded)) {
        FUZZ_CHECK(portrait->parent_path() == folder, portrait->string());
    }

    // Saving it again keeps everything but the update time, in the same folder.
    const Json resaved = store.save_character(*loaded);
    const auto reloaded = store.get_character(record["id"].get<std::string>());
    FUZZ_CHECK(reloaded.has_value() &&
                   without(*reloaded, {"updated_at"}) == without(record, {"updated_at"}),
               "first " + text(record) + "\nagain " + text(reloaded.value_or(Json())));
    FUZZ_CHECK(store.list_characters().size() == 1, "a second save made a second character");

    // Exported and imported again, it is the same character under a new id.
    const fs::path exported = store.export_package(record["id"].get<std::string>(),
                                                   root.path() / "exported.quellor-character");
    const Json copy = store.import_package(exported);
    const std::vector<std::string> fresh = {"id", "created_at", "updated_at", "_folder"};
    FUZZ_CHECK(without(copy, fresh) == without(*reloaded, fresh),
               "first " + text(*reloaded) + "\ncopy  " + text(copy));
    const auto copy_portrait = store.avatar_path(copy);
    const auto first_portrait = store.avatar_path(*reloaded);
    FUZZ_CHECK(copy_portrait.has_value() == first_portrait.has_value(), text(copy));
    if (copy_portrait) {
        FUZZ_CHECK(
            quellor::fuzz::read_bytes(*copy_portrait) == quellor::fuzz::read_bytes(*first_portrait),
            "the portrait changed on the way");
    }
    fs::remove(exported);

    quellor::fuzz::empty_folder(where.CHARACTERS_DIR);
    return 0;
}
