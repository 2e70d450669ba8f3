#include "config/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/uuid.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quellor::config {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const fs::path& target, const std::string& what) {
    throw FileError("Could not save " + target.string() + ": " + what);
}

#ifndef _WIN32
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
#endif
}  // namespace

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    std::error_code ec;
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::create_directories(folder, ec);
    if (ec) {
        fail(target, ec.message());
    }
    const fs::path temp = folder / ("." + target.filename().string() + "." + uuid4() + ".tmp");
#ifdef _WIN32
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temp, ec);
            fail(target, "the disk refused the write");
        }
    }
#else
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(target, std::strerror(errno));
    }
    try {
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
#endif
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        fail(target, ec.message());
    }
}

std::optional<std::string> read_file(const fs::path& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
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
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

}  // namespace quellor::config
