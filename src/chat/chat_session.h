#pragma once

#include <memory>

#include "chat/chat_state.h"
#include "chat/generation_pipeline.h"
#include "chat/group_chat.h"
#include "chat/history_operations.h"
#include "chat/user_drafting.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

namespace quellor::chat {

// The conversation engine's units wired to one shared state and one view, in the order they
// depend on each other (the pipeline, which joins its workers, goes last). UI thread.
struct ChatSession {
    ChatSession(ChatView& view, std::shared_ptr<const store::ConversationStore> conversations,
                std::shared_ptr<const store::PersonaStore> personas,
                std::shared_ptr<const store::CharacterStore> characters)
        : pipeline(state, view, conversations, std::move(personas)),
          history(state, view, pipeline, std::move(conversations)),
          group(state, view, pipeline, std::move(characters)),
          drafting(state, view, pipeline) {}

    ChatState state;
    GenerationPipeline pipeline;
    HistoryOperations history;
    GroupChat group;
    UserDrafting drafting;
};

}  // namespace quellor::chat
