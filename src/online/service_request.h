#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellor::online {

// Percent-encodes text for one path segment or query value: everything except the unreserved
// characters (A-Z a-z 0-9 - . _ ~) is encoded, "/" included.
std::string percent_encode(std::string_view text);

// "a=1&b=x%20y": form-encoded query parameters in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& parameters);

// The base address without its trailing "/" characters.
std::string strip_trailing_slashes(std::string_view base);

// "Quellor/1.0.0", sent by every service call.
std::string service_user_agent();

}  // namespace quellor::online
