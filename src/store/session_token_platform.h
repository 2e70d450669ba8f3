#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/constants.h"

// The per-system halves of the session token vault (session_token_vault_*.cpp).
namespace quellor::store::token_vault {

// A token kept outside the token file (credential store or this run's memory); none on
// Windows, where the file is the store.
std::optional<std::string> load_kept(const config::DataLocations& where);
// The bytes protected with the system's data protection; none where there is none.
std::optional<std::string> unprotect(std::string_view blob);
// Keeps a non-blank token the system's way. Throws on failure.
void keep(const std::string& token, const config::DataLocations& where);
// Forgets a token kept outside the file; ignores errors.
void forget(const config::DataLocations& where);

}  // namespace quellor::store::token_vault
