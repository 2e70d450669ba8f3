#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Copies the probe program to `program` and returns what it prints.
std::string probe_from(const fs::path& program) {
    fs::create_directories(program.parent_path());
    fs::copy_file(QUELLOR_ASSET_PROBE_PATH, program, fs::copy_options::overwrite_existing);
    std::string output;
    FILE* pipe = ::popen(('"' + program.string() + '"').c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
        output += buffer.data();
    }
    ::pclose(pipe);
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace

TEST(ProgramLocation, AssetsBesideTheProgramInABuildTree) {
    quellor::testing::TempAppData data;
    const fs::path dir = data.root();
    fs::create_directories(dir / "build" / "assets");
    fs::create_directories(dir / "share" / "quellor" / "assets");
    EXPECT_EQ(probe_from(dir / "build" / "probe"), (dir / "build" / "assets").string());
}

TEST(ProgramLocation, AssetsUnderShareWhenInstalledInAPrefix) {
    quellor::testing::TempAppData data;
    const fs::path dir = data.root();
    fs::create_directories(dir / "usr" / "share" / "quellor" / "assets");
    EXPECT_EQ(probe_from(dir / "usr" / "bin" / "probe"),
              (dir / "usr" / "share" / "quellor" / "assets").string());
}

TEST(ProgramLocation, MissingAssetsPointBesideTheProgram) {
    quellor::testing::TempAppData data;
    const fs::path dir = data.root();
    EXPECT_EQ(probe_from(dir / "bin" / "probe"), (dir / "bin" / "assets").string());
}
