#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellor::platform {

// The user's protected credential store: the Secret Service through libsecret on Linux, none
// on Windows (which protects files with DPAPI instead). Each secret is found by its `key`
// (for example a data folder), so separate data folders never share a secret. The calls block
// on D-Bus; any thread may make them.

// Stores or replaces the secret; false when no credential store is reachable.
bool store_secret(const std::string& key, const std::string& label, const std::string& secret);
// The stored secret; none when there is none or no store is reachable.
std::optional<std::string> lookup_secret(const std::string& key);
// Removes the secret; errors and an unreachable store are ignored.
void clear_secret(const std::string& key);

#ifdef _WIN32
// Windows per-user data protection: the blob can be read back only by the same Windows user
// on the same computer, with the same entropy. Protecting throws std::system_error.
std::string protect_for_current_user(std::string_view data, std::string_view description,
                                     std::string_view entropy);
std::optional<std::string> unprotect_for_current_user(std::string_view blob,
                                                      std::string_view entropy);
#endif

}  // namespace quellor::platform
