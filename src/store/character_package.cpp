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

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace quellor::store {

namespace fs = std::filesystem;
namespace rf = record_folders;
using config::Json;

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

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

std::string zip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

bool ends_with_ignore_case(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           config::ascii_lower(text.substr(text.size() - suffix.size())) ==
               config::ascii_lower(suffix);
}

std::uint32_t read_le(const unsigned char* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Reads the declared directory size from the end-of-central-directory record before libzip
// reads the directory, so a package declaring huge numbers of members is refused in bounded
// memory. Only the record whose comment runs exactly to the end of the file counts: the same
// signature can occur by chance inside member data, such as a portrait's bytes.
void check_declared_directory(const fs::path& path, std::uintmax_t size) {
    constexpr std::size_t kRecordBytes = 22;
    constexpr std::uintmax_t kTail = kRecordBytes + 65535;
    const std::uintmax_t tail = std::min(size, kTail);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - tail));
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(tail));
    if (!in) {
        throw config::FileError("Could not read the package " + config::path_text(path) + ".");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = bytes.size() - kRecordBytes + 1; i-- > 0;) {
        if (std::memcmp(data + i, "PK\x05\x06", 4) != 0 ||
            i + kRecordBytes + read_le(data + i + 20, 2) != bytes.size()) {
            continue;
        }
        const std::uint32_t entries = read_le(data + i + 10, 2);
        const std::uint32_t directory_bytes = read_le(data + i + 12, 4);
        if (entries > kMaxEntries || directory_bytes > kMaxCentralDirectoryBytes) {
            throw StoreError(kTooLarge);
        }
        return;
    }
    throw StoreError(kNotAPackage);
}

// A member name that could climb out of a folder if anything ever unpacked it.
bool unsafe_member_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\' ||
        name.find('\0') != std::string_view::npos || (name.size() >= 2 && name[1] == ':')) {
        return true;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

Archive open_package(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw config::FileError("Could not read the package " + config::path_text(path) +
                                ": the file does not exist.");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        throw config::FileError("Could not read the package " + config::path_text(path) + ": " +
                                ec.message());
    }
    if (size > kMaxPackageBytes) {
        throw StoreError(kTooLarge);
    }
    if (size < 22) {
        throw StoreError(kNotAPackage);  // smaller than the smallest ZIP archive
    }
    check_declared_directory(path, size);
    int error = 0;
    zip_t* archive = zip_open(config::path_text(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_NOENT) {
            throw config::FileError("Could not read the package " + config::path_text(path) + ": " +
                                    zip_message(error));
        }
        throw StoreError(kNotAPackage);
    }
    Archive owned(archive);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxEntries) {
        throw StoreError(kTooLarge);
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) {
            throw StoreError(kNotAPackage);
        }
        if (unsafe_member_name(name)) {
            throw StoreError(kUnsafeName);
        }
    }
    return owned;
}

// Streams one member to `sink` in chunks, refusing more than `limit` bytes whatever the
// archive declares.
template <typename Sink>
void read_member(zip_t* archive, zip_int64_t index, std::uint64_t limit, Sink&& sink) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        throw StoreError(kNotAPackage);
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > limit) {
        throw StoreError(kTooLarge);
    }
    Member member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!member) {
        throw StoreError(kNotAPackage);  // encrypted, unknown method or damaged
    }
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t total = 0;
    while (true) {
        const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw StoreError(kNotAPackage);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            throw StoreError(kTooLarge);
        }
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

// A private temporary folder, removed with everything in it when the object goes away.
class TempFolder {
  public:
    TempFolder() {
#ifdef _WIN32
        path_ = fs::temp_directory_path() / ("quellor-import-" + config::uuid4());
        fs::create_directories(path_);
#else
        std::string pattern = (fs::temp_directory_path() / "quellor-import-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw config::FileError("Could not create a temporary folder for the import.");
        }
        path_ = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const {
        return path_;
    }

  private:
    fs::path path_;
};

void write_package(const CharacterRecord& record, const std::optional<fs::path>& portrait,
                   const fs::path& path) {
    int error = 0;
    zip_t* raw = zip_open(config::path_text(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (raw == nullptr) {
        throw config::FileError("Could not write the package " + config::path_text(path) + ": " +
                                zip_message(error));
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
    const Archive archive = open_package(package_path);
    const zip_int64_t record_index = zip_name_locate(archive.get(), kRecordMember, 0);
    if (record_index < 0) {
        throw StoreError("Package does not contain character.json.");
    }
    std::string text;
    read_member(archive.get(), record_index, kMaxRecordBytes,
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
        read_member(archive.get(), avatar_index, kMaxPortraitBytes, [&](std::string_view chunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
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
