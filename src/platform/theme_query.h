#pragma once

#include <cstdint>
#include <optional>

namespace quellor::platform {

// The Windows app theme setting: the value AppsUseLightTheme under the current user's
// Software/Microsoft/Windows/CurrentVersion/Themes/Personalize key. Registry reads; any thread.

// The stored value; none when the key or value cannot be read, and on other systems.
std::optional<std::uint32_t> apps_use_light_theme_value();
// Light for a non-zero value or one that cannot be read, dark for zero.
bool light_theme_from_registry(std::optional<std::uint32_t> value);
// The app theme on Windows (true: light); other systems give no answer.
std::optional<bool> windows_apps_use_light_theme();

}  // namespace quellor::platform
