#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quellor::engine {

// Which screen the start-up opens after the engine check.
enum class StartupRoute {
    ChatsPage,    // engine running and the selected model installed
    ModelSetup,   // engine running, no usable selected model
    EngineSetup,  // no engine program found
    EngineError,  // the program exists but its server did not come up
};

struct StartupDecision {
    StartupRoute route = StartupRoute::ModelSetup;
    std::optional<std::string> active_model;  // the installed tag, for ChatsPage only
    std::string message;                      // shown on the engine problem screen
};

// How long to wait for a freshly started engine (the engine-control defaults).
struct EngineStartWait {
    int checks = 30;
    std::chrono::milliseconds interval{500};
};

inline constexpr const char* ENGINE_START_FAILED_MESSAGE =
    "Quellor found Ollama but could not start it.";

// The start-up engine check: finds or starts the engine, then decides the first screen.
// Blocks (up to the start wait); runs on a worker thread and touches no UI.
StartupDecision startup_check(const std::optional<std::string>& selected_model_id,
                              const EngineStartWait& wait = {});

// The model check once the engine runs: chats page when the selected model id names an entry of
// the model table with an installed tag, model setup otherwise.
StartupDecision continue_after_engine(const std::optional<std::string>& selected_model_id);

}  // namespace quellor::engine
