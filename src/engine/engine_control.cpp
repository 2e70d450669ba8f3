#include "engine/engine_control.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "config/constants.h"
#include "config/environment.h"
#include "config/ollama_host.h"
#include "net/http_client.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quellor::engine {

namespace fs = std::filesystem;

namespace {
#ifdef _WIN32
constexpr const char* kEngineProgram = "ollama.exe";
#else
constexpr const char* kEngineProgram = "ollama";
#endif
}  // namespace

std::string ollama_url() {
    return config::parse_ollama_host(config::env_value("OLLAMA_HOST").value_or("")).url();
}

bool ollama_running() {
    net::HttpRequest request = net::json_get(ollama_url() + "/api/version", 2s);
    request.connect_timeout = 2s;
    return net::http_request(request).ok();
}

fs::path user_engine_dir() {
    return config::data_locations().APP_DIR / "engine";
}

std::optional<fs::path> find_ollama_exe() {
    if (auto on_path = platform::find_executable("ollama")) {
        return on_path;
    }
    std::vector<fs::path> candidates;
    if (auto local = config::env_path("LOCALAPPDATA")) {
        candidates.push_back(*local / "Programs" / "Ollama" / kEngineProgram);
        candidates.push_back(*local / "Ollama" / kEngineProgram);
    }
    candidates.push_back(user_engine_dir() / "bin" / kEngineProgram);
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool start_ollama(int checks, std::chrono::milliseconds interval) {
    if (ollama_running()) {
        return true;
    }
    const auto program = find_ollama_exe();
    if (!program) {
        return false;
    }
    if (!platform::start_detached(*program, {"serve"}, hidden_creation_flags())) {
        return false;
    }
    for (int i = 0; i < checks; ++i) {
        if (ollama_running()) {
            return true;
        }
        std::this_thread::sleep_for(interval);
    }
    return false;
}

std::set<std::string> installed_models() {
    std::set<std::string> tags;
    net::HttpRequest request = net::json_get(ollama_url() + "/api/tags", 5s);
    request.connect_timeout = 5s;
    const net::HttpResponse response = net::http_request(request);
    if (!response.ok()) {
        return tags;
    }
    const config::Json body = config::parse_json_or_discarded(response.body);
    if (body.is_discarded() || !body.is_object()) {
        return tags;
    }
    const auto models = body.find("models");
    if (models == body.end() || !models->is_array()) {
        return tags;
    }
    for (const auto& entry : *models) {
        if (!entry.is_object()) {
            continue;
        }
        for (const char* key : {"name", "model"}) {
            const auto it = entry.find(key);
            if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) {
                tags.insert(it->get<std::string>());
            }
        }
    }
    return tags;
}

bool model_installed(const std::string& tag) {
    return installed_models().count(tag) != 0;
}

std::optional<std::string> resolve_installed_model(
    const config::ModelChoice& model_info, const std::optional<std::set<std::string>>& installed) {
    const std::set<std::string> tags = installed ? *installed : installed_models();
    std::vector<std::string> candidates;
    if (!model_info.model.empty()) {
        candidates.push_back(model_info.model);
    }
    for (const auto& alias : model_info.aliases) {
        if (std::find(candidates.begin(), candidates.end(), alias) == candidates.end()) {
            candidates.push_back(alias);
        }
    }
    for (const auto& candidate : candidates) {
        if (tags.count(candidate) != 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

fs::path default_model_directory() {
    if (auto folder = config::env_path("OLLAMA_MODELS")) {
        return *folder;
    }
    return config::home_dir() / ".ollama" / "models";
}

}  // namespace quellor::engine
