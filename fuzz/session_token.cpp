// The session token file: whatever it holds, reading gives no token or a non-blank UTF-8 token
// and leaves the file alone; a token written in the older "DEV1:" form reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/base64.h"
#include "config/constants.h"
#include "config/text.h"
#include "store/session_token_vault.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quellor::fuzz::DataRoot::get();
    static const auto path = quellor::config::data_locations().SESSION_TOKEN_PATH;
    std::filesystem::create_directories(path.parent_path());
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    quellor::fuzz::write_bytes(path, bytes);
    const auto token = quellor::store::load_session_token();
    FUZZ_CHECK(quellor::fuzz::read_bytes(path) == bytes, "reading changed the token file");
    if (token) {
        FUZZ_CHECK(!token->empty() && quellor::config::is_valid_utf8(*token), *token);
    }

    // The same bytes as a token kept in the older form.
    if (!bytes.empty() && quellor::config::is_valid_utf8(bytes)) {
        const std::string file = "DEV1:" + quellor::config::base64_encode(bytes, true);
        quellor::fuzz::write_bytes(path, file);
        const auto legacy = quellor::store::load_session_token();
        FUZZ_CHECK(legacy == bytes, file);
    }
    return 0;
}
