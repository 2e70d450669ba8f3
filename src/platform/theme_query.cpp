#include "platform/theme_query.h"

namespace quellor::platform {

bool light_theme_from_registry(std::optional<std::uint32_t> value) {
    return !value || *value != 0;
}

std::optional<bool> windows_apps_use_light_theme() {
#ifdef _WIN32
    return light_theme_from_registry(apps_use_light_theme_value());
#else
    return std::nullopt;
#endif
}

}  // namespace quellor::platform
