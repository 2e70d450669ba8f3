#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellor::store {

// Keeps the online session token between runs. Windows: a DPAPI-protected file in APP_DIR.
// Elsewhere: the system's credential store (Secret Service) when reachable, otherwise for this
// run only; never on disk in the clear. Older "DEV1:" files are still read. No lock: each call
// replaces the whole token and the last one wins; any thread may call.

// Stores the trimmed token; a missing or blank token clears the vault. Throws on failure and
// leaves the previous token in place.
void save_session_token(const std::optional<std::string>& token);
// The stored token, or none. Never fails.
std::optional<std::string> load_session_token();
// Forgets the token. Never fails.
void clear_session_token();

// Tests: runs on the calling thread at the end of every vault call ("load", "save", "clear"),
// after the credential store answered, so a test can hold an answer back the way a locked
// keyring does, or see which thread called. An empty function removes it.
void set_vault_call_hook_for_testing(std::function<void(std::string_view call)> hook);

}  // namespace quellor::store
