/*
 * Saves a file by replacing it whole: the bytes go to a uniquely named file in the same folder,
 * are flushed, and that file is renamed over the target. write_file_atomically runs the full
 * sequence, while commit_temp_file joins at the flush for a temporary file that its caller has
 * already filled. Both end in rename_durably, which, like write_durably, has one form for Windows
 * and one for POSIX. Failed saves go through fail and surface as FileError; read_file stands apart
 * and answers trouble with an empty optional.
 */
#include "config/atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "config/path_text.h"
#include "config/uuid.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quellor::config {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidChars = 36;

// Takes the target even when the failing step worked on the temporary file, so the message names
// the file being saved.
[[noreturn]] void fail(const fs::path& target, const std::string& what) {
    throw FileError("Could not save " + path_text(target) + ": " + what);
}

#ifdef _WIN32
// Reads the calling thread's last error, so it must run before another Win32 call can overwrite
// that value.
std::string last_error_text() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

// Owns one Win32 handle. INVALID_HANDLE_VALUE stands for a failed open and for a handle already
// closed, so the destructor closes at most once.
class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // Closing by hand exposes the result that the destructor would drop. The field is reset either
    // way, so the destructor does not close a second time.
    bool close() {
        const bool ok = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

// Writes the bytes to a new file and flushes them to the disk before the handle closes.
void write_durably(const fs::path& temp, std::string_view bytes, const fs::path& target) {
    // Share mode 0 keeps other openers out during the write, and CREATE_NEW fails on an existing
    // name instead of overwriting that file.
    FileHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        fail(target, last_error_text());
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        // WriteFile takes a 32-bit length, so each call is capped at 1 GiB: 2.5 GiB goes out as 1,
        // 1 and 0.5 GiB when the calls write in full.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) != 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(file.get()) != 0;
    // Captured before the close and the removal below, since either may change the last error.
    const std::string reason = ok ? std::string() : last_error_text();
    if (!file.close() || !ok) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail(target, reason.empty() ? last_error_text() : reason);
    }
}

void rename_durably(const fs::path& temp, const fs::path& target) {
    // Write-through: the call returns once the rename itself is on the disk.
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const std::string reason = last_error_text();
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail(target, reason);
    }
}
#else
// write may accept fewer bytes than asked, so the loop resumes at `done`. EINTR means a signal
// arrived before anything was written, and the same piece is tried again.
void write_all(int fd, std::string_view bytes, const fs::path& target) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(target, std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes the bytes to a new file and flushes them to the disk before the file closes.
void write_durably(const fs::path& temp, std::string_view bytes, const fs::path& target) {
    // O_EXCL refuses a name that already exists. A failed open is reported outside the try block
    // below, as there is no descriptor to close and no file of ours to remove.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(target, std::strerror(errno));
    }
    std::error_code ec;
    try {
        // fail builds its message from errno before it throws, so the close and removal in the
        // catch block cannot alter the reported reason.
        write_all(fd, bytes, target);
        if (::fsync(fd) != 0) {
            fail(target, std::strerror(errno));
        }
    } catch (...) {
        ::close(fd);
        fs::remove(temp, ec);
        throw;
    }
    if (::close(fd) != 0) {
        fs::remove(temp, ec);
        fail(target, std::strerror(errno));
    }
}

void rename_durably(const fs::path& temp, const fs::path& target) {
    std::error_code ec;
    // Replaces an existing target in one step, but cannot cross file systems, so the temporary
    // file must lie on the same one as the target.
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail(target, ec.message());
    }
    // The new name lives in the folder: sync it so the rename survives a power loss. The file
    // is already in place, so a folder that cannot be synced is no failure of the save.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}
#endif

// Checks the 8-4-4-4-12 shape only: dashes at offsets 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool is_uuid_text(std::string_view text) {
    if (text.size() != kUuidChars) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}
}  // namespace

// For "notes/a.json" the result is "notes/.a.json.<uuid>.tmp". Staying in the target's folder
// keeps the later rename within one folder. is_temp_file_name must be changed together with this
// form.
fs::path temp_path_for(const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Built as a path, not as narrow text, so a name in any script survives on Windows.
    fs::path name(".");
    name += target.filename();
    name += "." + uuid4() + std::string(kTempSuffix);
    return folder / name;
}

bool is_temp_file_name(const fs::path& name) {
    const std::string text = path_text(name.filename());
    // "." + at least one character of the target's name + "." + uuid + ".tmp"
    const std::size_t tail = 1 + kUuidChars + kTempSuffix.size();
    // With tail = 1 + 36 + 4 = 41, the shortest accepted name has 43 characters. The size test has
    // to come first, because it keeps the subtractions after it from wrapping below zero.
    if (text.size() < 2 + tail || text.front() != '.' ||
        text.compare(text.size() - kTempSuffix.size(), kTempSuffix.size(), kTempSuffix) != 0 ||
        text[text.size() - tail] != '.') {
        return false;
    }
    return is_uuid_text(std::string_view(text).substr(text.size() - tail + 1, kUuidChars));
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::create_directories(folder, ec);
    if (ec) {
        fail(target, ec.message());
    }
    const fs::path temp = temp_path_for(target);
    // Contents are flushed before the rename; in the other order a power loss could leave the
    // target's name on data that never reached the disk.
    write_durably(temp, bytes, target);
    rename_durably(temp, target);
}

// The writer must have closed `temp` first: on Windows this open shares no access and fails while
// another handle to the file is open.
void commit_temp_file(const fs::path& temp, const fs::path& target) {
#ifdef _WIN32
    FileHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    const bool flushed = file.valid() && FlushFileBuffers(file.get()) != 0;
    const std::string reason = flushed ? std::string() : last_error_text();
    if (file.valid()) {
        // Must happen before the rename below, which Windows would refuse while this unshared
        // handle is open.
        file.close();
    }
#else
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    const std::string reason = flushed ? std::string() : std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
#endif
    if (!flushed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail(target, reason);
    }
    rename_durably(temp, target);
}

std::optional<std::string> read_file(const fs::path& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    // The limit is checked before the buffer is allocated; a file of exactly `max_bytes` is still
    // read.
    if (ec || size > max_bytes) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string data;
    data.resize(static_cast<std::size_t>(size));
    in.read(data.data(), static_cast<std::streamsize>(size));
    // Cuts the buffer to the bytes really read, in case the file shrank after its size was taken.
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace quellor::config
