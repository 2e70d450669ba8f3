#include "engine/hardware_probe.h"

#include <charconv>
#include <cmath>

#include "config/environment.h"
#include "config/number_text.h"
#include "config/text.h"
#include "config/worker_pool.h"
#include "engine/engine_control.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace quellor::engine {

namespace fs = std::filesystem;

namespace {

constexpr double kBytesPerGiB = 1073741824.0;

// A whole text read as a finite number; none for anything else.
std::optional<double> parse_number(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<GpuInfo> parse_nvidia_smi_output(const std::string& output) {
    const std::string trimmed = config::trim(output);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    std::string line = trimmed.substr(0, trimmed.find('\n'));
    const auto comma = line.rfind(',');
    if (comma == std::string::npos) {
        return std::nullopt;
    }
    const std::string name = config::trim(line.substr(0, comma));
    const auto mib = parse_number(config::trim(line.substr(comma + 1)));
    if (!mib) {
        return std::nullopt;
    }
    return GpuInfo{name, *mib / 1024.0};
}

std::optional<fs::path> find_nvidia_smi() {
    if (auto on_path = platform::find_executable("nvidia-smi")) {
        return on_path;
    }
#ifdef _WIN32
    const fs::path windows = config::env_value("WINDIR").value_or("C:\\Windows");
    for (const fs::path& candidate :
         {windows / "System32" / "nvidia-smi.exe",
          fs::path("C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe")}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
#endif
    return std::nullopt;
}

GpuInfo get_gpu_info(std::chrono::milliseconds time_limit) {
    if (const auto tool = find_nvidia_smi()) {
        const platform::ProcessResult run = platform::run_process(
            *tool, {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, time_limit,
            hidden_creation_flags());
        if (run.started && !run.timed_out && run.exit_code == 0) {
            if (auto gpu = parse_nvidia_smi_output(run.output)) {
                return *gpu;
            }
        }
    }
#ifdef _WIN32
    const platform::ProcessResult query = platform::run_process(
        "powershell.exe",
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
         "Get-CimInstance Win32_VideoController | Select-Object -ExpandProperty Name | "
         "Where-Object { $_ } | Select-Object -First 1"},
        time_limit, hidden_creation_flags());
    if (query.started && !query.timed_out) {
        if (std::string name = config::trim(query.output); !name.empty()) {
            return GpuInfo{name, std::nullopt};
        }
    }
#endif
    return GpuInfo{std::string(GPU_NOT_IDENTIFIED), std::nullopt};
}

std::optional<double> get_total_ram_gb() {
    const auto bytes = platform::total_physical_memory_bytes();
    if (!bytes) {
        return std::nullopt;
    }
    return static_cast<double>(*bytes) / kBytesPerGiB;
}

std::optional<double> get_free_disk_gb() {
    const auto bytes = platform::free_disk_bytes(config::home_dir());
    if (!bytes) {
        return std::nullopt;
    }
    return static_cast<double>(*bytes) / kBytesPerGiB;
}

HardwareInfo detect_hardware(std::chrono::milliseconds query_time_limit) {
    HardwareInfo info;
    GpuInfo gpu = get_gpu_info(query_time_limit);
    info.gpu_name = std::move(gpu.name);
    info.vram_gb = gpu.vram_gb;
    info.ram_gb = get_total_ram_gb();
    info.free_disk_gb = get_free_disk_gb();
    return info;
}

bool meets_nominal_capacity(std::optional<double> value, double minimum_gb) {
    return value && std::isfinite(*value) && *value >= minimum_gb * 0.95;
}

std::string recommend_model(const HardwareInfo& hardware) {
    const std::optional<double> ram = hardware.ram_gb.value_or(0.0);
    const double disk = hardware.free_disk_gb.value_or(0.0);
    if (meets_nominal_capacity(ram, 64) && disk >= 55 &&
        meets_nominal_capacity(hardware.vram_gb, 24)) {
        return "powerful";
    }
    if (disk >= 20 &&
        (meets_nominal_capacity(ram, 24) ||
         (meets_nominal_capacity(ram, 16) && meets_nominal_capacity(hardware.vram_gb, 8)))) {
        return "balanced";
    }
    return "lightweight";
}

std::string format_gb(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return "Unknown";
    }
    if (*value >= 10) {
        return config::fixed_decimals(*value, 0) + " GB";
    }
    return config::fixed_decimals(*value, 1) + " GB";
}

void start_hardware_scan(std::function<void(HardwareInfo, std::string)> done,
                         std::chrono::milliseconds query_time_limit) {
    config::start_worker([done = std::move(done), query_time_limit] {
        HardwareInfo info;
        std::string recommendation = "lightweight";
        try {
            info = detect_hardware(query_time_limit);
            recommendation = recommend_model(info);
        } catch (const std::exception&) {
            info = HardwareInfo();
            recommendation = "lightweight";
        }
        done(std::move(info), std::move(recommendation));
    });
}

}  // namespace quellor::engine
