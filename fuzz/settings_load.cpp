// config.json as anything may have left it: loading never fails, never touches the file, keeps
// every stored value in its order, and what it gives saves and loads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/constants.h"
#include "config/settings.h"
#include "support/fuzz_support.h"

using quellor::config::Json;

namespace {
std::string text(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quellor::fuzz::DataRoot::get();
    static const auto path = quellor::config::data_locations().CONFIG_PATH;
    std::filesystem::create_directories(path.parent_path());
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    quellor::fuzz::write_bytes(path, bytes);

    const Json settings = quellor::config::load_config();
    FUZZ_CHECK(quellor::fuzz::read_bytes(path) == bytes, "loading changed the settings file");
    FUZZ_CHECK(settings.is_object(), text(settings));
    for (const char* key : {"selected_model_id", "system_prompt", "context_length", "user_name",
                            "creator_handle", "default_persona_id", "account_email"}) {
        FUZZ_CHECK(settings.contains(key), std::string(key) + " missing from " + text(settings));
    }
    const Json stored = quellor::config::parse_json_or_discarded(bytes);
    if (stored.is_object()) {
        // The stored entries come first, in their order and with their values.
        auto it = settings.items().begin();
        for (const auto& [key, value] : stored.items()) {
            FUZZ_CHECK(it.key() == key && it.value() == value, key + ": " + text(settings));
            ++it;
        }
    }

    quellor::config::save_config(settings);
    const Json again = quellor::config::load_config();
    FUZZ_CHECK(again == settings, "saved " + text(settings) + "\nloaded " + text(again));
    return 0;
}
