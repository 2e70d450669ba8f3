#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/hardware_probe.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

// A private folder that is the whole search path, holding an `nvidia-smi` shell script.
class FakeNvidiaSmi {
  public:
    FakeNvidiaSmi(const fs::path& dir, const std::string& body) : path_("PATH", dir.string()) {
        fs::create_directories(dir);
        std::ofstream script(dir / "nvidia-smi");
        script << "#!/bin/sh\n" << body << "\n";
        script.close();
        fs::permissions(dir / "nvidia-smi", fs::perms::owner_all);
    }

  private:
    ScopedEnv path_;
};

struct GpuCase {
    const char* what;
    const char* script;
    std::string name;
    std::optional<double> vram_gb;
};

TEST(GpuProbe, ReadsTheFirstAdapterOrFallsBack) {
    const std::string unknown(GPU_NOT_IDENTIFIED);
    const std::vector<GpuCase> cases = {
        {"plain line", "printf 'NVIDIA GeForce RTX 4070, 12282\\n'", "NVIDIA GeForce RTX 4070",
         12282 / 1024.0},
        {"name with a comma splits at the last comma",
         "printf '  NVIDIA RTX A6000, Rev 2 ,  49140 \\n'", "NVIDIA RTX A6000, Rev 2",
         49140 / 1024.0},
        {"only the first adapter counts", "printf 'First GPU, 8192\\nSecond GPU, 24576\\n'",
         "First GPU", 8.0},
        {"arguments are passed as given",
         "[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = "
         "--format=csv,noheader,nounits ] && [ $# -eq 2 ] && echo 'Checked, 4096'",
         "Checked", 4.0},
        {"non-zero exit", "echo 'NVIDIA GeForce RTX 4070, 12282'; exit 3", unknown, std::nullopt},
        {"blank output", "printf '  \\n\\n'", unknown, std::nullopt},
        {"no comma", "echo 'No devices were found'", unknown, std::nullopt},
        {"memory not a number", "echo 'NVIDIA GeForce GT 710, [N/A]'", unknown, std::nullopt},
        {"time limit", "exec /bin/sleep 30", unknown, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempAppData data;
        FakeNvidiaSmi tool(data.root() / "bin", c.script);
        ASSERT_TRUE(find_nvidia_smi().has_value());
        const GpuInfo gpu = get_gpu_info(300ms);
        EXPECT_EQ(gpu.name, c.name);
        EXPECT_EQ(gpu.vram_gb, c.vram_gb);
    }
}

TEST(GpuProbe, WithoutTheToolGraphicsMemoryIsUnknown) {
    TempAppData data;
    fs::create_directories(data.root() / "empty");
    ScopedEnv path("PATH", (data.root() / "empty").string());
    EXPECT_FALSE(find_nvidia_smi().has_value());
    const HardwareInfo info = detect_hardware(300ms);
    EXPECT_EQ(info.gpu_name, GPU_NOT_IDENTIFIED);
    EXPECT_FALSE(info.vram_gb.has_value());
    ASSERT_TRUE(info.ram_gb.has_value());
    EXPECT_GT(*info.ram_gb, 0.0);
    ASSERT_TRUE(info.free_disk_gb.has_value());
    EXPECT_GE(*info.free_disk_gb, 0.0);
}

struct RecommendCase {
    std::optional<double> ram, disk, vram;
    const char* expected;
};

TEST(RecommendModel, ConservativeTiers) {
    const std::vector<RecommendCase> cases = {
        {15.5, 25, 7.8, "balanced"},  // 16 GB RAM and an 8 GB card, as the system reports them
        {128, 54.9, 80, "balanced"},  // powerful needs 55 free
        {128, 55, 80, "powerful"},
        {60.8, 55, 22.8, "powerful"},  // exactly 95% of 64 and 24
        {60.7, 55, 24, "balanced"},
        {128, 19.9, 80, "lightweight"},
        {128, 20, std::nullopt, "balanced"},
        {22.8, 100, std::nullopt, "balanced"},  // without a card, 24 GB of memory is needed
        {22.7, 100, std::nullopt, "lightweight"},
        {15.2, 100, std::nullopt, "lightweight"},
        {15.2, 100, 7.6, "balanced"},
        {15.1, 100, 24, "lightweight"},
        {std::nullopt, 100, 24, "lightweight"},
        {128, std::nullopt, 80, "lightweight"},
        {std::nullopt, std::nullopt, std::nullopt, "lightweight"},
    };
    for (const auto& c : cases) {
        HardwareInfo info;
        info.ram_gb = c.ram;
        info.free_disk_gb = c.disk;
        info.vram_gb = c.vram;
        EXPECT_EQ(recommend_model(info), c.expected)
            << "ram " << c.ram.value_or(-1) << " disk " << c.disk.value_or(-1) << " vram "
            << c.vram.value_or(-1);
    }
}

TEST(NominalCapacity, AllowsFivePercentAndRefusesUnknowns) {
    EXPECT_TRUE(meets_nominal_capacity(15.2, 16));
    EXPECT_FALSE(meets_nominal_capacity(15.19, 16));
    EXPECT_FALSE(meets_nominal_capacity(std::nullopt, 0.5));
    EXPECT_FALSE(meets_nominal_capacity(std::nan(""), 1));
}

TEST(FormatGb, WholeNumbersFromTenOn) {
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {9.96, "10.0 GB"}, {10.4, "10 GB"}, {9.94, "9.9 GB"},          {0, "0.0 GB"},
        {54.9, "55 GB"},   {128, "128 GB"}, {std::nullopt, "Unknown"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_gb(value), text);
    }
}

TEST(ParseNvidiaSmi, CarriageReturnsAndSpaces) {
    const auto gpu = parse_nvidia_smi_output("Tesla T4, 15360\r\nTesla T4, 15360\r\n");
    ASSERT_TRUE(gpu.has_value());
    EXPECT_EQ(gpu->name, "Tesla T4");
    EXPECT_EQ(gpu->vram_gb, 15.0);
}

}  // namespace
}  // namespace quellor::engine
