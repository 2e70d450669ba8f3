#include "engine/startup_route.h"

#include "config/model_choices.h"
#include "engine/engine_control.h"

namespace quellor::engine {

StartupDecision startup_check(const std::optional<std::string>& selected_model_id,
                              const EngineStartWait& wait) {
    if (ollama_running()) {
        return continue_after_engine(selected_model_id);
    }
    if (find_ollama_exe()) {
        if (start_ollama(wait.checks, wait.interval)) {
            return continue_after_engine(selected_model_id);
        }
        return {StartupRoute::EngineError, std::nullopt, ENGINE_START_FAILED_MESSAGE};
    }
    return {StartupRoute::EngineSetup, std::nullopt, {}};
}

StartupDecision continue_after_engine(const std::optional<std::string>& selected_model_id) {
    if (selected_model_id) {
        if (const config::ModelChoice* choice = config::find_model_choice(*selected_model_id)) {
            if (auto tag = resolve_installed_model(*choice)) {
                return {StartupRoute::ChatsPage, std::move(tag), {}};
            }
        }
    }
    return {StartupRoute::ModelSetup, std::nullopt, {}};
}

}  // namespace quellor::engine
