#include "engine/engine_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/sha256.h"
#include "config/text.h"
#include "engine/engine_control.h"
#include "platform/process.h"

namespace quellor::engine {

namespace fs = std::filesystem;

namespace {

// The digest listed for `file_name` in a sha256sum list ("<hex>  ./name" or "<hex> *name").
std::optional<std::string> listed_sha256(const std::string& list, const std::string& file_name) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string trimmed = config::trim(line);
        const auto space = trimmed.find_first_of(" \t");
        if (space != 64) {
            continue;
        }
        const std::string digest = config::ascii_lower(trimmed.substr(0, 64));
        if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        std::string name = config::trim(trimmed.substr(space));
        if (!name.empty() && name[0] == '*') {
            name.erase(0, 1);
        }
        if (name.rfind("./", 0) == 0) {
            name.erase(0, 2);
        }
        if (name == file_name) {
            return digest;
        }
    }
    return std::nullopt;
}

// An archive member name made safe: relative, without "." or ".." parts. None when it is not.
std::optional<fs::path> safe_member_path(const char* raw) {
    if (raw == nullptr || *raw == '\0' || raw[0] == '/') {
        return std::nullopt;
    }
    fs::path result;
    std::string name = raw;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == ".." || part.find('\\') != std::string::npos) {
            return std::nullopt;
        }
        result /= part;
    }
    if (result.empty()) {
        return fs::path();
    }
    return result;
}

bool inside(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether a path (following any links already unpacked) stays inside the real root.
bool resolves_inside(const fs::path& real_root, const fs::path& path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return !ec && (resolved == real_root || inside(real_root, resolved));
}

struct UnpackError {
    std::string reason;
};

void unpack_archive(const fs::path& archive_path, const fs::path& root,
                    const std::function<bool()>& cancelled) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    if (ec) {
        throw UnpackError{"the engine folder could not be created"};
    }
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) {
        throw UnpackError{"the engine folder could not be created"};
    }
    archive* reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_tar(reader);
    struct Closer {
        archive* a;
        ~Closer() { archive_read_free(a); }
    } closer{reader};
    if (archive_read_open_filename(reader, archive_path.c_str(), 1 << 20) != ARCHIVE_OK) {
        throw UnpackError{"the archive could not be read"};
    }
    archive_entry* entry = nullptr;
    int result = ARCHIVE_OK;
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        if (cancelled()) {
            throw UnpackError{"cancelled"};
        }
        const auto member = safe_member_path(archive_entry_pathname(entry));
        if (!member) {
            throw UnpackError{"the archive holds an unsafe file name"};
        }
        if (member->empty()) {
            continue;
        }
        const fs::path target = real_root / *member;
        fs::create_directories(target.parent_path(), ec);
        if (ec || !resolves_inside(real_root, target.parent_path())) {
            throw UnpackError{"the archive holds an unsafe file name"};
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            const auto source = safe_member_path(hard);
            if (!source || source->empty() || !resolves_inside(real_root, real_root / *source)) {
                throw UnpackError{"the archive holds an unsafe link"};
            }
            fs::copy_file(real_root / *source, target, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                throw UnpackError{"a file could not be written"};
            }
            continue;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                fs::create_directories(target, ec);
                if (ec || !resolves_inside(real_root, target)) {
                    throw UnpackError{"the archive holds an unsafe file name"};
                }
                break;
            case AE_IFLNK: {
                const char* link = archive_entry_symlink(entry);
                if (link == nullptr || *link == '\0' || link[0] == '/' ||
                    !inside(real_root, target.parent_path() / link)) {
                    throw UnpackError{"the archive holds an unsafe link"};
                }
                fs::remove(target, ec);
                fs::create_symlink(link, target, ec);
                if (ec) {
                    throw UnpackError{"a link could not be written"};
                }
                break;
            }
            case AE_IFREG: {
                fs::remove(target, ec);  // never write through an unpacked link
                // Executable bits are kept; set-id and group/other write bits are not.
                const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
                const int fd = ::open(target.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
                if (fd < 0) {
                    throw UnpackError{"a file could not be written"};
                }
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                int data = ARCHIVE_OK;
                bool ok = true;
                while (ok && (data = archive_read_data_block(reader, &block, &size, &offset)) ==
                                 ARCHIVE_OK) {
                    ok = ::lseek(fd, offset, SEEK_SET) == offset;
                    const char* bytes = static_cast<const char*>(block);
                    while (ok && size > 0) {
                        const ssize_t written = ::write(fd, bytes, size);
                        ok = written > 0;
                        bytes += ok ? written : 0;
                        size -= ok ? static_cast<std::size_t>(written) : 0;
                    }
                }
                ok = ok && data == ARCHIVE_EOF && ::ftruncate(fd, archive_entry_size(entry)) == 0;
                ::close(fd);
                if (!ok) {
                    throw UnpackError{"a file could not be written"};
                }
                break;
            }
            default:
                break;  // devices, pipes and the like have no place in the engine
        }
    }
    if (result != ARCHIVE_EOF) {
        throw UnpackError{"the archive is damaged"};
    }
}

}  // namespace

bool verify_ollama_installer(const fs::path& installer, const std::string& checksum_url) {
    if (checksum_url.empty()) {
        return false;
    }
    net::HttpRequest request;
    request.url = checksum_url;
    request.read_timeout = std::chrono::seconds(60);
    request.connect_timeout = std::chrono::seconds(30);
    request.max_body_bytes = 1024 * 1024;
    const net::HttpResponse list = net::http_request(request);
    if (!list.ok()) {
        return false;
    }
    const auto expected = listed_sha256(list.body, installer.filename().string());
    return expected && config::file_sha256(installer) == *expected;
}

std::string rejected_installer_message() {
    return "The Ollama download did not match the checksum its publisher lists, so it was "
           "deleted.";
}

namespace detail {

std::string installer_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return "ollama-linux.tgz";
    }
    return name;
}

std::optional<std::string> run_ollama_installer(const fs::path& installer,
                                                const std::function<bool()>& cancelled) {
    const fs::path engine_dir = user_engine_dir();
    const fs::path staging = fs::path(engine_dir).concat(".new");
    std::error_code ec;
    try {
        unpack_archive(installer, staging, cancelled);
    } catch (const UnpackError& e) {
        fs::remove_all(staging, ec);
        return "The Ollama download could not be unpacked: " + e.reason + ".";
    }
    const fs::path program = staging / "bin" / "ollama";
    if (!fs::is_regular_file(program, ec)) {
        fs::remove_all(staging, ec);
        return std::string("The Ollama download does not contain the engine program.");
    }
    const platform::ProcessResult check = platform::run_process(
        program, {"--version"}, std::chrono::seconds(30), hidden_creation_flags(), false);
    if (!check.started || check.timed_out || check.exit_code != 0) {
        fs::remove_all(staging, ec);
        return "Ollama installation failed with exit code " +
               std::to_string(check.started && !check.timed_out ? check.exit_code : -1) + ".";
    }
    fs::remove_all(engine_dir, ec);
    fs::rename(staging, engine_dir, ec);
    if (ec) {
        fs::remove_all(staging, ec);
        return std::string("The Ollama engine could not be put in place.");
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace quellor::engine
