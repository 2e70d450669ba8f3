/*
 * Looks up environment variables and the user's home folder. An empty variable counts as unset,
 * which lets home_dir move on to its next source.
 */
#include "config/environment.h"

#include <cstdlib>

#ifdef _WIN32
#include <cstring>
#include <cwchar>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace quellor::config {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    // Copied at once, since later changes to the environment may invalidate the pointer getenv
    // returned.
    return std::string(value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::strlen(name));  // names are ASCII
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
#else
    if (auto value = env_value(name)) {
        return std::filesystem::path(*value);
    }
    return std::nullopt;
#endif
}

std::filesystem::path home_dir() {
#ifdef _WIN32
    if (auto profile = env_path("USERPROFILE")) {
        return *profile;
    }
#else
    if (auto home = env_path("HOME")) {
        return *home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
#endif
    // Last resort: the result now depends on where the program was started, and current_path
    // throws if that folder cannot be determined.
    return std::filesystem::current_path();
}

}  // namespace quellor::config
