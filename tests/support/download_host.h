#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "support/loopback_server.h"

namespace quellor::testing {

inline constexpr const char* kArchiveName = "ollama-linux-amd64.tgz";

struct Member {
    std::string name;
    std::string content;
    unsigned mode = 0644;
    std::string symlink;  // non-empty: a link to this target
};

// A gzip-compressed tar archive built in memory.
inline std::string make_tgz(const std::vector<Member>& members) {
    std::vector<char> buffer(64 * 1024 * 1024);
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        if (!m.symlink.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, m.symlink.c_str());
            archive_entry_set_perm(entry, 0777);
            archive_write_header(writer, entry);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, m.mode);
            archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
            archive_write_header(writer, entry);
            archive_write_data(writer, m.content.data(), m.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

inline std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        static const char* digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Bytes that do not compress, so the archive spans several download chunks.
inline std::string noise(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// The vendor's download host as the tests play it: the archive, its checksum list, and
// scripted misbehaviour.
class DownloadHost {
  public:
    std::string archive;
    std::string checksum_list;
    bool honour_range = true;
    int drops_left = 0;                 // requests that break off mid-body
    std::size_t drop_after = 0;         // bytes sent before breaking off
    int error_status = 0;               // non-zero: every archive request fails with it
    std::size_t wrong_range_start = 0;  // non-zero: the next range answer starts here instead
    std::string etag;                   // non-empty: sent with the archive; If-Range compares it

    DownloadHost() {
        srv_.server().Get(
            std::string("/") + kArchiveName,
            [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        srv_.server().Get("/sha256sum.txt",
                          [this](const httplib::Request&, httplib::Response& res) {
                              std::lock_guard lock(mutex_);
                              if (checksum_list.empty()) {
                                  res.status = 404;
                                  return;
                              }
                              res.set_content(checksum_list, "text/plain");
                          });
        srv_.start();
    }

    void publish(std::string data, const std::optional<std::string>& listed_digest = {}) {
        std::lock_guard lock(mutex_);
        archive = std::move(data);
        checksum_list =
            "0000000000000000000000000000000000000000000000000000000000000000  "
            "./ollama-darwin.tgz\n" +
            listed_digest.value_or(sha256_hex(archive)) + "  ./" + kArchiveName + "\n";
    }

    std::string url() const { return srv_.url(std::string("/") + kArchiveName); }
    std::string checksum_url() const { return srv_.url("/sha256sum.txt"); }
    std::vector<std::string> range_headers() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::vector<std::string> if_range_headers() const {
        std::lock_guard lock(mutex_);
        return if_ranges_;
    }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ranges_.push_back(req.get_header_value("Range"));
        const std::string if_range = req.get_header_value("If-Range");
        if_ranges_.push_back(if_range);
        if (error_status != 0) {
            res.status = error_status;
            return;
        }
        if (!etag.empty()) {
            res.set_header("ETag", etag);
        }
        std::size_t from = 0;
        res.status = 200;  // also when the request asked for a range
        const std::string range = req.get_header_value("Range");
        // A range whose If-Range names another version of the file is answered with all of it.
        const bool same_version = if_range.empty() || if_range == etag;
        if (honour_range && same_version && range.rfind("bytes=", 0) == 0) {
            from = std::stoull(range.substr(6));
            if (wrong_range_start != 0) {
                from = std::exchange(wrong_range_start, 0);
            }
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(archive.size() - 1) + "/" +
                                                std::to_string(archive.size()));
        }
        std::string body = archive.substr(from);
        std::size_t limit = body.size();
        if (drops_left > 0) {
            --drops_left;
            limit = std::min(limit, drop_after);
        }
        const bool drop = limit < body.size();
        // The provider keeps its own position: the server library's offset may follow the
        // request's Range even where this host ignores it.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider(
            "application/octet-stream",
            [body = std::move(body), limit, drop, sent](std::size_t, httplib::DataSink& sink) {
                if (*sent >= limit) {
                    if (drop) {
                        return false;  // breaks the connection mid-body
                    }
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(256 * 1024, limit - *sent);
                const bool ok = sink.write(body.data() + *sent, n);
                *sent += n;
                return ok;
            });
    }

    LoopbackServer srv_;
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    std::vector<std::string> if_ranges_;
};

}  // namespace quellor::testing
