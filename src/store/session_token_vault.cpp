#include "store/session_token_vault.h"

#include <filesystem>
#include <mutex>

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

struct CallHook {
    std::mutex mutex;
    std::function<void(std::string_view)> hook;
};
CallHook& call_hook() {
    static CallHook instance;
    return instance;
}

// Runs the test hook when the call ends, however it ends.
class CallEnd {
  public:
    explicit CallEnd(std::string_view call) : call_(call) {}
    ~CallEnd() {
        std::function<void(std::string_view)> hook;
        {
            CallHook& holder = call_hook();
            std::lock_guard lock(holder.mutex);
            hook = holder.hook;
        }
        if (hook) {
            hook(call_);
        }
    }
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;

  private:
    std::string_view call_;
};
}  // namespace

void set_vault_call_hook_for_testing(std::function<void(std::string_view call)> hook) {
    CallHook& holder = call_hook();
    std::lock_guard lock(holder.mutex);
    holder.hook = std::move(hook);
}

void save_session_token(const std::optional<std::string>& token) {
    const CallEnd end("save");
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
    const CallEnd end("load");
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
    const CallEnd end("clear");
    const auto where = config::data_locations();
    std::error_code ec;
    fs::remove(where.SESSION_TOKEN_PATH, ec);
    token_vault::forget(where);
}

}  // namespace quellor::store
