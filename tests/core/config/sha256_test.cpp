#include "config/sha256.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quellor::config {
namespace {

// FIPS 180-2 test vectors.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsWholeOrInPieces) {
    EXPECT_EQ(sha256_hex(""), kEmpty);
    EXPECT_EQ(sha256_hex("abc"), kAbc);
    Sha256 pieces;
    for (const char* piece : {"a", "", "b", "c"}) {
        pieces.add(piece);
    }
    EXPECT_EQ(pieces.hex(), kAbc);
    EXPECT_EQ(pieces.hex(), "");  // finished
}

TEST(Sha256, FileAcrossTheReadBoundaryAndMissingFile) {
    const testing::TempAppData dir;
    const std::filesystem::path file = dir.root() / "big.bin";
    std::string bytes(3 * (1 << 20) / 2, 'x');  // one and a half read pieces
    bytes += "abc";
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(file_sha256(file), sha256_hex(bytes));
    EXPECT_EQ(file_sha256(dir.root() / "missing.bin"), "");
}

}  // namespace
}  // namespace quellor::config
