#include <windows.h>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "config/environment.h"
#include "engine/hardware_probe.h"
#include "platform/program_location.h"
#include "platform/system_info.h"
#include "support/test_env.h"
#include "windows_test_util.h"

namespace quellor {
namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;

TEST(SystemInfoWindows, PhysicalMemoryIsPlausible) {
    const auto bytes = platform::total_physical_memory_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_GE(*bytes, 256 * kMiB);
    EXPECT_LE(*bytes, 64ull * 1024 * 1024 * kMiB);
    const auto gib = engine::get_total_ram_gb();
    ASSERT_TRUE(gib);
    EXPECT_DOUBLE_EQ(*gib, static_cast<double>(*bytes) / 1073741824.0);
}

TEST(SystemInfoWindows, HardwareScanMeasuresMemoryAndDisk) {
    testing::TempAppData env;
    const engine::HardwareInfo info = engine::detect_hardware(std::chrono::seconds(5));
    ASSERT_TRUE(info.ram_gb);
    EXPECT_GT(*info.ram_gb, 0.2);
    ASSERT_TRUE(info.free_disk_gb);
    EXPECT_GT(*info.free_disk_gb, 0.0);
    EXPECT_FALSE(info.gpu_name.empty());
    EXPECT_EQ(engine::get_free_disk_gb().has_value(), true);
}

TEST(ProgramLocationWindows, IsTheFolderOfThisProgram) {
    EXPECT_EQ(platform::program_directory(), testing::this_program().parent_path());
}

}  // namespace
}  // namespace quellor
