#include <map>
#include <mutex>

#include "config/atomic_file.h"
#include "config/path_text.h"
#include "platform/secret_store.h"
#include "store/session_token_platform.h"

namespace quellor::store::token_vault {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLabel = "Quellor account session";

// Tokens that live for this run only, by data folder, when no credential store is reachable.
struct RunTokens {
    std::mutex mutex;
    std::map<std::string, std::string> by_folder;
};
RunTokens& run_tokens() {
    static RunTokens tokens;
    return tokens;
}

std::string key_of(const config::DataLocations& where) {
    return config::path_text(where.APP_DIR);
}
}  // namespace

std::optional<std::string> load_kept(const config::DataLocations& where) {
    {
        RunTokens& tokens = run_tokens();
        std::lock_guard lock(tokens.mutex);
        const auto it = tokens.by_folder.find(key_of(where));
        if (it != tokens.by_folder.end()) {
            return it->second;
        }
    }
    return platform::lookup_secret(key_of(where));
}

std::optional<std::string> unprotect(std::string_view) {
    return std::nullopt;  // only Windows can read a DPAPI blob
}

void keep(const std::string& token, const config::DataLocations& where) {
    // A token file from before would otherwise come back at the next start.
    std::error_code ec;
    fs::remove(where.SESSION_TOKEN_PATH, ec);
    if (ec) {
        throw config::FileError("Could not remove the old session file " +
                                config::path_text(where.SESSION_TOKEN_PATH) + ": " + ec.message());
    }
    const bool stored = platform::store_secret(key_of(where), kLabel, token);
    RunTokens& tokens = run_tokens();
    std::lock_guard lock(tokens.mutex);
    if (stored) {
        tokens.by_folder.erase(key_of(where));
    } else {
        tokens.by_folder[key_of(where)] = token;
    }
}

void forget(const config::DataLocations& where) {
    {
        RunTokens& tokens = run_tokens();
        std::lock_guard lock(tokens.mutex);
        tokens.by_folder.erase(key_of(where));
    }
    platform::clear_secret(key_of(where));
}

}  // namespace quellor::store::token_vault
