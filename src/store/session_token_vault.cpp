#include "store/session_token_vault.h"

#include <filesystem>

#include "config/atomic_file.h"
#include "config/base64.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/text.h"
#include "store/session_token_platform.h"

namespace quellor::store {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kProtectedPrefix = "DPAPI1:";
constexpr std::string_view kLegacyPrefix = "DEV1:";
constexpr std::uintmax_t kMaxTokenFileBytes = 1024 * 1024;
}  // namespace

void save_session_token(const std::optional<std::string>& token) {
    const std::string trimmed = config::trim(token.value_or(""));
    if (trimmed.empty()) {
        clear_session_token();
        return;
    }
    const auto where = config::data_locations();
    std::error_code ec;
    fs::create_directories(where.APP_DIR, ec);
    if (ec) {
        throw config::FileError("Could not create the folder " + config::path_text(where.APP_DIR) +
                                ": " + ec.message());
    }
    token_vault::keep(trimmed, where);
}

std::optional<std::string> load_session_token() {
    const auto where = config::data_locations();
    if (auto kept = token_vault::load_kept(where)) {
        return kept;
    }
    const auto content = config::read_file(where.SESSION_TOKEN_PATH, kMaxTokenFileBytes);
    if (!content) {
        return std::nullopt;
    }
    const std::string_view bytes(*content);
    std::optional<std::string> token;
    if (bytes.starts_with(kProtectedPrefix)) {
        token = token_vault::unprotect(bytes.substr(kProtectedPrefix.size()));
    } else if (bytes.starts_with(kLegacyPrefix)) {
        token = config::base64_decode(bytes.substr(kLegacyPrefix.size()), /*url_safe=*/true);
    }
    if (!token || token->empty() || !config::is_valid_utf8(*token)) {
        return std::nullopt;
    }
    return token;
}

void clear_session_token() {
    const auto where = config::data_locations();
    std::error_code ec;
    fs::remove(where.SESSION_TOKEN_PATH, ec);
    token_vault::forget(where);
}

}  // namespace quellor::store
