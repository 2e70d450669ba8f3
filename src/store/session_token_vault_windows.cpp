#include "config/atomic_file.h"
#include "platform/secret_store.h"
#include "store/session_token_platform.h"

namespace quellor::store::token_vault {

namespace {
constexpr std::string_view kDescription = "Quellor account session";
// Fixed extra secret mixed into the protection; a blob made with another value is unreadable.
constexpr std::string_view kEntropy = "Quellor-session-entropy-v1";
static_assert(kEntropy.size() == 26);
}  // namespace

std::optional<std::string> load_kept(const config::DataLocations&) {
    return std::nullopt;  // the protected file is the store
}

std::optional<std::string> unprotect(std::string_view blob) {
    return platform::unprotect_for_current_user(blob, kEntropy);
}

void keep(const std::string& token, const config::DataLocations& where) {
    const std::string blob = platform::protect_for_current_user(token, kDescription, kEntropy);
    config::write_file_atomically(where.SESSION_TOKEN_PATH, "DPAPI1:" + blob);
}

void forget(const config::DataLocations&) {}

}  // namespace quellor::store::token_vault
