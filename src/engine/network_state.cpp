#include "engine/network_state.h"

#include "config/constants.h"
#include "engine/engine_control.h"

namespace quellor::engine {

NetworkState network_state() {
    NetworkState state;
    try {
        state.engine_running = ollama_running();
    } catch (const std::exception&) {
        state.engine_running = false;
    }
    state.local_api = ollama_url();
    state.app_data = config::data_locations().APP_DIR;
    state.model_data = default_model_directory();
    state.network_note = std::string(NETWORK_NOTE);
    return state;
}

}  // namespace quellor::engine
