#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quellor::engine {

inline constexpr std::string_view NETWORK_NOTE =
    "Chats, characters, and local inference do not require a cloud AI service. Quellor uses the "
    "internet when it needs to download Ollama or a model.";

// What the status dialog and the trust center show about where things run and live.
struct NetworkState {
    bool engine_running = false;
    std::string local_api;
    std::filesystem::path app_data;
    std::filesystem::path model_data;
    std::string network_note;
};

// Asks the engine afresh (up to its 2-second check; any failure counts as not running).
// Blocking; any thread.
NetworkState network_state();

}  // namespace quellor::engine
