#pragma once

#include <string>

#include "engine/ollama_client.h"

namespace quellor::chat {

// How a finished reply went: the engine's figures and the context length the request asked
// for. Kept in memory for the run only.
struct ReplyFigures {
    engine::DoneFigures done;
    long long context_length = 0;
};

// "42 tokens · 18.3 tok/s · context 1,246 / 8,192": each part only when its figures are
// there (the context counts the prompt and the reply); empty when none is.
std::string reply_figures_text(const ReplyFigures& figures);

}  // namespace quellor::chat
