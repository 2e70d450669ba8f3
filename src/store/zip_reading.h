#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zip.h>

// Reading ZIP archives that come from other computers (packages, character cards): nothing an
// archive declares is trusted, and every refusal is a StoreError with the caller's own text.
namespace quellor::store::zip_reading {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// What one kind of archive may hold, and the texts of its refusals.
struct Rules {
    std::uintmax_t max_file_bytes;
    std::uint64_t max_entries;
    std::uint64_t max_directory_bytes;
    // The sum of the members' declared sizes; 0 leaves it unchecked.
    std::uint64_t max_total_bytes;
    const char* what;  // how file errors name the file: "package"
    const char* not_an_archive;
    const char* too_large;
    const char* unsafe_name;
};

// libzip's text for an error code.
std::string zip_message(int code);

// A member name that could climb out of a folder if anything ever unpacked it.
bool unsafe_member_name(std::string_view name);

// Whether the file starts like a ZIP archive (a member or an empty archive's directory end).
bool looks_like_zip(std::string_view first_bytes);

// Opens the archive read-only after checking its size, its declared directory and every member
// name. Throws StoreError or config::FileError.
Archive open_archive(const std::filesystem::path& path, const Rules& rules);

// Streams one member to `sink` in chunks, refusing more than `limit` bytes whatever the
// archive declares.
void read_member(zip_t* archive, zip_int64_t index, std::uint64_t limit, const Rules& rules,
                 const std::function<void(std::string_view)>& sink);

// A private temporary folder, removed with everything in it when the object goes away.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quellor::store::zip_reading
