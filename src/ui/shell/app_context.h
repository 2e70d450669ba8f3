#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/hardware_probe.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

// What the pages of one run share, made by the controller and handed to each page that uses it.

namespace quellor::ui {

// The user's data on disk. Shared: generation workers keep the stores they write to alive.
struct Stores {
    std::shared_ptr<store::ConversationStore> conversations;
    std::shared_ptr<store::CharacterStore> characters;
    std::shared_ptr<store::PersonaStore> personas;
};

// The model the user chose and the one the engine runs, shared by the chat page, the set-up
// screens and the tool windows. UI thread.
struct ModelChoice {
    // The model table's key of the chosen model (kept in the settings as "selected_model_id").
    std::optional<std::string> selected_model_id;
    // The engine's tag of the model chats run on; none until the start-up or set-up finds one.
    std::optional<std::string> active_model;
    // What the hardware scan found; none before the first scan.
    std::optional<engine::HardwareInfo> hardware;
    // Whether the model selection was opened in expert mode.
    bool model_setup_expert = false;
};

}  // namespace quellor::ui
