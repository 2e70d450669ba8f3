#include "config/environment.h"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace quellor::config {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path home_dir() {
#ifdef _WIN32
    if (auto profile = env_value("USERPROFILE")) {
        return *profile;
    }
#else
    if (auto home = env_value("HOME")) {
        return *home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
#endif
    return std::filesystem::current_path();
}

}  // namespace quellor::config
