#include "store/zip_reading.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "config/atomic_file.h"
#include "config/path_text.h"
#include "config/uuid.h"
#include "store/store_error.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace quellor::store::zip_reading {

namespace fs = std::filesystem;

namespace {

struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Member = std::unique_ptr<zip_file_t, MemberCloser>;

std::uint32_t read_le(const unsigned char* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Reads the declared directory size from the end-of-central-directory record before libzip
// reads the directory, so an archive declaring huge numbers of members is refused in bounded
// memory. Only the record whose comment runs exactly to the end of the file counts: the same
// signature can occur by chance inside member data, such as a portrait's bytes.
void check_declared_directory(const fs::path& path, std::uintmax_t size, const Rules& rules) {
    constexpr std::size_t kRecordBytes = 22;
    constexpr std::uintmax_t kTail = kRecordBytes + 65535;
    const std::uintmax_t tail = std::min(size, kTail);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - tail));
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(tail));
    if (!in) {
        throw config::FileError("Could not read the " + std::string(rules.what) + " " +
                                config::path_text(path) + ".");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = bytes.size() - kRecordBytes + 1; i-- > 0;) {
        if (std::memcmp(data + i, "PK\x05\x06", 4) != 0 ||
            i + kRecordBytes + read_le(data + i + 20, 2) != bytes.size()) {
            continue;
        }
        const std::uint32_t entries = read_le(data + i + 10, 2);
        const std::uint32_t directory_bytes = read_le(data + i + 12, 4);
        if (entries > rules.max_entries || directory_bytes > rules.max_directory_bytes) {
            throw StoreError(rules.too_large);
        }
        return;
    }
    throw StoreError(rules.not_an_archive);
}

}  // namespace

std::string zip_message(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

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

bool looks_like_zip(std::string_view first_bytes) {
    return first_bytes.starts_with(std::string_view("PK\x03\x04", 4)) ||
           first_bytes.starts_with(std::string_view("PK\x05\x06", 4));
}

Archive open_archive(const fs::path& path, const Rules& rules) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw config::FileError("Could not read the " + std::string(rules.what) + " " +
                                config::path_text(path) + ": the file does not exist.");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        throw config::FileError("Could not read the " + std::string(rules.what) + " " +
                                config::path_text(path) + ": " + ec.message());
    }
    if (size > rules.max_file_bytes) {
        throw StoreError(rules.too_large);
    }
    if (size < 22) {
        throw StoreError(rules.not_an_archive);  // smaller than the smallest ZIP archive
    }
    check_declared_directory(path, size, rules);
    int error = 0;
    zip_t* archive = zip_open(config::path_text(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_NOENT) {
            throw config::FileError("Could not read the " + std::string(rules.what) + " " +
                                    config::path_text(path) + ": " + zip_message(error));
        }
        throw StoreError(rules.not_an_archive);
    }
    Archive owned(archive);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > rules.max_entries) {
        throw StoreError(rules.too_large);
    }
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) {
            throw StoreError(rules.not_an_archive);
        }
        if (unsafe_member_name(name)) {
            throw StoreError(rules.unsafe_name);
        }
        if (rules.max_total_bytes != 0) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
                throw StoreError(rules.not_an_archive);
            }
            if ((stat.valid & ZIP_STAT_SIZE) != 0) {
                total += std::min<std::uint64_t>(stat.size, rules.max_total_bytes + 1);
                if (total > rules.max_total_bytes) {
                    throw StoreError(rules.too_large);
                }
            }
        }
    }
    return owned;
}

void read_member(zip_t* archive, zip_int64_t index, std::uint64_t limit, const Rules& rules,
                 const std::function<void(std::string_view)>& sink) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        throw StoreError(rules.not_an_archive);
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > limit) {
        throw StoreError(rules.too_large);
    }
    Member member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!member) {
        throw StoreError(rules.not_an_archive);  // encrypted, unknown method or damaged
    }
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t total = 0;
    while (true) {
        const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw StoreError(rules.not_an_archive);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            throw StoreError(rules.too_large);
        }
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

TempFolder::TempFolder() {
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

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace quellor::store::zip_reading
