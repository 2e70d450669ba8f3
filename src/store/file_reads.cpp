/*
 * Streams a regular file to a callback in pieces of up to 64 KiB under a byte limit, and reports
 * each read to one process-wide observer. read_regular_file notifies the observer first, then
 * checks the file's type and size, then loops, passing each piece through LimitedTake. Failures of
 * the file itself surface as config::FileError; whatever the callback throws passes through
 * unchanged.
 */
#include "store/file_reads.h"

#include <array>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <fstream>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/atomic_file.h"
#include "config/path_text.h"

namespace quellor::store {

namespace {
std::mutex& observer_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Built on first use; set_file_read_observer and note_file_read both hold observer_mutex() while
// touching it.
std::shared_ptr<const FileReadObserver>& observer_slot() {
    static std::shared_ptr<const FileReadObserver> observer;
    return observer;
}
std::string unreadable(const std::filesystem::path& path) {
    return "Could not read the file " + config::path_text(path) + ".";
}

// Counts the bytes handed on, so a file growing while it is read stops at the limit too.
class LimitedTake {
  public:
    LimitedTake(std::uintmax_t max_bytes, const std::string& too_large,
                const std::function<void(std::string_view)>& take)
        : max_bytes_(max_bytes), too_large_(too_large), take_(take) {}
    void operator()(std::string_view piece) {
        // Adding before the test means the piece that crosses the limit is not handed on, though
        // earlier ones were: with a limit of 100000, pieces of 65536 and 34464 pass, and one more
        // byte throws.
        total_ += piece.size();
        if (total_ > max_bytes_) {
            throw config::FileError(too_large_);
        }
        take_(piece);
    }

  private:
    std::uintmax_t max_bytes_;
    // Refers to the caller's argument, as take_ does, so this object must not outlive the
    // read_regular_file call.
    const std::string& too_large_;
    const std::function<void(std::string_view)>& take_;
    std::uintmax_t total_ = 0;
};

#ifndef _WIN32
// Closes the descriptor when the read ends, thrown out of or not.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};
#endif

}  // namespace

void read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                       const std::string& too_large,
                       const std::function<void(std::string_view)>& take) {
    note_file_read(path);
    LimitedTake limited(max_bytes, too_large, take);
    std::array<char, 64 * 1024> buffer{};
#ifdef _WIN32
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
        throw config::FileError(unreadable(path));
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw config::FileError(NOT_A_REGULAR_FILE);
    }
    // On error file_size returns the largest value and sets ec, so ec is tested second; the open
    // below then decides.
    if (std::filesystem::file_size(path, ec) > max_bytes && !ec) {
        throw config::FileError(too_large);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw config::FileError(unreadable(path));
    }
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last read usually comes up short and sets the fail state, yet its bytes still count;
        // the loop ends after handing them on.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        limited(std::string_view(buffer.data(), got));
    }
    if (in.bad()) {
        throw config::FileError(unreadable(path));
    }
#else
    // Without O_NONBLOCK, opening a pipe waits for a writer.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        throw config::FileError(unreadable(path));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw config::FileError(unreadable(path));
    }
    if (!S_ISREG(info.st_mode)) {
        throw config::FileError(NOT_A_REGULAR_FILE);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        throw config::FileError(too_large);
    }
    while (true) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        // A signal can interrupt read before any byte arrives; that is no failure, so it is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw config::FileError(unreadable(path));
        }
        if (got == 0) {
            break;
        }
        limited(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
#endif
}

void set_file_read_observer(FileReadObserver observer) {
    const std::lock_guard lock(observer_mutex());
    observer_slot() =
        observer ? std::make_shared<const FileReadObserver>(std::move(observer)) : nullptr;
}

void note_file_read(const std::filesystem::path& path) {
    std::shared_ptr<const FileReadObserver> observer;
    {
        // The lock covers only the copy: the observer runs unlocked, so it may replace itself
        // without deadlock, and the shared pointer keeps it alive until it returns.
        const std::lock_guard lock(observer_mutex());
        observer = observer_slot();
    }
    if (observer) {
        (*observer)(path);
    }
}

}  // namespace quellor::store
