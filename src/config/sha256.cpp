#include "config/sha256.h"

#include <fstream>
#include <vector>

#include <openssl/evp.h>

namespace quellor::config {

Sha256::Sha256()
    : ctx_(EVP_MD_CTX_new()),
      ok_(ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1) {}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::add(std::string_view bytes) {
    if (ok_ && !bytes.empty()) {
        ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
    }
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) {
        ok_ = false;
        return {};
    }
    ok_ = false;  // finished: a second call has nothing to give
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.add(bytes);
    return digest.hex();
}

std::string file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) {
            digest.add({buffer.data(), static_cast<std::size_t>(in.gcount())});
        }
    }
    if (in.bad()) {
        return {};
    }
    return digest.hex();
}

}  // namespace quellor::config
