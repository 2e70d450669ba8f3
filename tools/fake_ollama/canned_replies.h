#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellor::fakes {

// The built-in answer to a chat request when no script is set: a turn-selection answer for
// router prompts, JSON text when the request asks for JSON, else a short in-character reply
// built from the last user message. Returned as the fragments a stream would carry.
std::vector<std::string> canned_reply(const nlohmann::ordered_json& request);

}  // namespace quellor::fakes
