#include "platform/theme_query.h"

namespace quellor::platform {

std::optional<std::uint32_t> apps_use_light_theme_value() {
    return std::nullopt;
}

}  // namespace quellor::platform
