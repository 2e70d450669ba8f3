#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::engine {

// Sizes are GiB (2^30 bytes) throughout.
inline constexpr std::string_view GPU_NOT_IDENTIFIED = "Graphics hardware not identified";

// What the probe measured; a missing figure is none.
struct HardwareInfo {
    std::optional<double> ram_gb;
    std::optional<double> free_disk_gb;
    std::string gpu_name{GPU_NOT_IDENTIFIED};
    std::optional<double> vram_gb;
};

struct GpuInfo {
    std::string name;
    std::optional<double> vram_gb;
};

// Stateless probes; any thread. The graphics queries can take up to their time limits, so
// callers run `detect_hardware` on a worker.
HardwareInfo detect_hardware(std::chrono::milliseconds query_time_limit = std::chrono::seconds(10));
// The key of a primary MODEL_CHOICES tier: "powerful", "balanced" or "lightweight".
std::string recommend_model(const HardwareInfo& hardware);
// True when a measured size counts as the marketed size `minimum_gb` (at least 95% of it).
bool meets_nominal_capacity(std::optional<double> value, double minimum_gb);
// "Unknown", "10 GB" (whole numbers from 10 on) or "9.5 GB".
std::string format_gb(std::optional<double> value);

std::optional<double> get_total_ram_gb();
std::optional<double> get_free_disk_gb();
std::optional<std::filesystem::path> find_nvidia_smi();
GpuInfo get_gpu_info(std::chrono::milliseconds time_limit = std::chrono::seconds(10));

// The scan of model setup on its own worker thread: detect_hardware and recommend_model, or
// when either fails, nothing measured and "lightweight". `done` runs on the worker.
void start_hardware_scan(std::function<void(HardwareInfo, std::string)> done,
                         std::chrono::milliseconds query_time_limit = std::chrono::seconds(10));

// The adapter of the first line of `nvidia-smi --query-gpu=name,memory.total` CSV output;
// none when the output does not hold a name and a MiB figure.
std::optional<GpuInfo> parse_nvidia_smi_output(const std::string& output);

}  // namespace quellor::engine
