#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quellor::config {

// SHA-256 over bytes fed in pieces (OpenSSL). Any thread; one object per thread.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when OpenSSL could not start a digest; hex() is then empty.
    bool ok() const { return ok_; }
    void add(std::string_view bytes);
    // The lowercase hex digest of everything added; empty on failure. Ends the digest.
    std::string hex();

  private:
    evp_md_ctx_st* ctx_;
    bool ok_;
};

// The lowercase hex SHA-256 of `bytes`; empty on failure.
std::string sha256_hex(std::string_view bytes);

// The lowercase hex SHA-256 of a file's bytes, read in 1 MiB pieces; empty when the file
// cannot be read.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace quellor::config
