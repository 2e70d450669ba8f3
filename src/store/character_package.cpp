#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <zip.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/uuid.h"
#include "store/character_store.h"
#include "store/record_folders.h"
#include "store/store_error.h"
#include "store/zip_reading.h"

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;
using zip_reading::Archive;
using zip_reading::TempFolder;

namespace {
constexpr const char* kRecordMember = "character.json";
constexpr const char* kNotAPackage = "This is not a valid Quellor character package.";
constexpr const char* kTooLarge = "This character package is too large to import.";
constexpr const char* kUnsafeName =
    "This character package contains a file name that is not allowed.";

// Packages come from other computers: nothing they declare is trusted. A real package has two
// members, a definition of kilobytes and one portrait.
constexpr std::uintmax_t kMaxPackageBytes = 64ull * 1024 * 1024;
constexpr std::uint64_t kMaxEntries = 64;
constexpr std::uint64_t kMaxCentralDirectoryBytes = 256 * 1024;
constexpr std::uint64_t kMaxRecordBytes = 16ull * 1024 * 1024;
constexpr std::uint64_t kMaxPortraitBytes = 48ull * 1024 * 1024;

const zip_reading::Rules kPackageRules{
    kMaxPackageBytes, kMaxEntries, kMaxCentralDirectoryBytes, 0, "package", kNotAPackage,
    kTooLarge,        kUnsafeName};

bool ends_with_ignore_case(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           config::ascii_lower(text.substr(text.size() - suffix.size())) ==
               config::ascii_lower(suffix);
}

void write_package(const CharacterRecord& record, const std::optional<fs::path>& portrait,
                   const fs::path& path) {
    int error = 0;
    zip_t* raw = zip_open(config::path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (raw == nullptr) {
        throw config::FileError("Could not write the package " + config::path_text(path) + ": " +
                                zip_reading::zip_message(error));
    }
    Archive archive(raw);
    auto fail = [&] {
        throw config::FileError("Could not write the package " + config::path_text(path) + ": " +
                                zip_strerror(archive.get()));
    };
    Json copy = record;
    copy.erase("_folder");
    const std::string json = config::dump_record_json(copy);  // alive until zip_close
    zip_source_t* source = zip_source_buffer(archive.get(), json.data(), json.size(), 0);
    if (source == nullptr) {
        fail();
    }
    const zip_int64_t json_index =
        zip_file_add(archive.get(), kRecordMember, source, ZIP_FL_ENC_UTF_8);
    if (json_index < 0) {
        zip_source_free(source);
        fail();
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(json_index), ZIP_CM_DEFLATE,
                             0);
    if (portrait) {
        zip_source_t* image =
            zip_source_file(archive.get(), config::path_text(*portrait).c_str(), 0, -1);
        if (image == nullptr) {
            fail();
        }
        const std::string name = config::path_text(portrait->filename());
        const zip_int64_t index =
            zip_file_add(archive.get(), name.c_str(), image, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(image);
            fail();
        }
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 0);
        std::error_code ec;
        const auto mtime = fs::last_write_time(*portrait, ec);
        if (!ec) {
            const auto seconds =
                std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime));
            zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), seconds, 0);
        }
    }
    // libzip writes a temporary file beside the target and renames it on success.
    if (zip_close(archive.get()) != 0) {
        fail();
    }
    archive.release();
}
}  // namespace

fs::path CharacterStore::export_package(const std::string& character_id,
                                        const fs::path& destination_path) const {
    const auto record = get_character(character_id);
    if (!record) {
        throw StoreError("Character not found.");
    }
    fs::path path = destination_path;
    if (!ends_with_ignore_case(config::path_text(path), config::CHARACTER_PACKAGE_EXTENSION)) {
        path += std::string(config::CHARACTER_PACKAGE_EXTENSION);
    }
    write_package(*record, avatar_path(*record), path);
    return path;
}

fs::path CharacterStore::queue_submission(const std::string& character_id,
                                          const std::optional<fs::path>& destination_path) const {
    const auto record = get_character(character_id);
    if (!record) {
        throw StoreError("Character not found.");
    }
    fs::path path;
    if (destination_path) {
        path = *destination_path;
    } else {
        path = rf::new_folder(queue_dir_, record->value("name", Json()), "character",
                              rf::text_value(*record, "id"));
        path += std::string(config::CHARACTER_PACKAGE_EXTENSION);
    }
    return export_package(character_id, path);
}

CharacterRecord CharacterStore::import_package(const fs::path& package_path) const {
    const Archive archive = zip_reading::open_archive(package_path, kPackageRules);
    const zip_int64_t record_index = zip_name_locate(archive.get(), kRecordMember, 0);
    if (record_index < 0) {
        throw StoreError("Package does not contain character.json.");
    }
    std::string text;
    zip_reading::read_member(archive.get(), record_index, kMaxRecordBytes, kPackageRules,
                             [&](std::string_view chunk) { text.append(chunk); });
    if (!config::is_valid_utf8(text)) {
        throw StoreError("The package's character.json is not UTF-8 text.");
    }
    Json record = config::parse_json_or_discarded(text);
    if (record.is_discarded()) {
        throw StoreError("The package's character.json is not valid JSON.");
    }
    if (!record.is_object()) {
        throw StoreError("The package's character.json does not describe a character.");
    }
    record["id"] = config::uuid4();
    const std::string now = _now();
    record["created_at"] = now;
    record["updated_at"] = now;
    record["publishing"] = _publication_defaults();
    record["discover_stats"] = _stats_defaults();
    record.erase("_folder");

    const TempFolder temp;
    std::optional<fs::path> portrait;
    const std::string avatar = rf::text_value(record, "avatar");
    const zip_int64_t avatar_index =
        avatar.empty() ? -1 : zip_name_locate(archive.get(), avatar.c_str(), 0);
    if (avatar_index >= 0 && avatar_index != record_index) {
        const fs::path file = temp.path() / rf::portrait_file_name(avatar);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        zip_reading::read_member(archive.get(), avatar_index, kMaxPortraitBytes, kPackageRules,
                                 [&](std::string_view chunk) {
                                     out.write(chunk.data(),
                                               static_cast<std::streamsize>(chunk.size()));
                                 });
        out.close();
        if (!out) {
            throw config::FileError("Could not unpack the package's portrait.");
        }
        portrait = file;
    }
    return save_character(record, portrait);
}

}  // namespace quellor::store
