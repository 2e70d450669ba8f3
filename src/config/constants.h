#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace quellor::config {

inline constexpr std::string_view APP_NAME = "Quellor";
inline constexpr std::string_view APP_VERSION = "1.0.0";
inline constexpr std::string_view CHARACTER_PACKAGE_EXTENSION = ".quellor-character";
inline constexpr std::string_view LEGACY_CHARACTER_PACKAGE_EXTENSION = ".tidewell-character";
inline constexpr std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are the user's private local AI assistant. Be direct, useful, and responsive to the "
    "user's actual request. Do not mention Quellor unless asked.";
inline constexpr int DEFAULT_CONTEXT_LENGTH = 8192;
inline constexpr std::array<std::string_view, 10> CHARACTER_CATEGORIES = {"Assistant",
                                                                          "Expert",
                                                                          "Mentor",
                                                                          "Companion",
                                                                          "Original Character",
                                                                          "Fictional Character",
                                                                          "Historical Person",
                                                                          "Roleplay",
                                                                          "Adult Roleplay",
                                                                          "Other"};

// Where the data lives. Read afresh on each call, because the data root follows the
// environment (APPDATA, else XDG_DATA_HOME, else ~/.local/share; the home folder on Windows).
struct DataLocations {
    std::filesystem::path APP_DIR;
    std::filesystem::path LEGACY_TIDEWELL_APP_DIR;
    std::filesystem::path CONFIG_PATH;
    std::filesystem::path DB_PATH;
    std::filesystem::path CHARACTERS_DIR;
    std::filesystem::path PERSONAS_DIR;
    std::filesystem::path PUBLISHING_DIR;
    std::filesystem::path PUBLISHING_QUEUE_DIR;
    std::filesystem::path DISCOVER_CACHE_PATH;
    std::filesystem::path DISCOVER_REMOTE_CACHE_PATH;
    std::filesystem::path DISCOVER_PORTRAIT_CACHE_DIR;
    std::filesystem::path REVIEW_PORTRAIT_CACHE_DIR;
    std::filesystem::path SESSION_TOKEN_PATH;  // account_session.dat
};
DataLocations data_locations();
std::filesystem::path data_root();

// Addresses of the outside services: build-time defaults that an environment variable of the
// same name prefixed with QUELLOR_ overrides (QUELLOR_ACCOUNT_API_BASE, ...).
std::string ACCOUNT_API_BASE();
std::string DISCOVER_API_URL();
std::string NELL_HARROW_PORTRAIT_URL();
std::string OLLAMA_INSTALLER_URL();
// The vendor's published SHA-256 list that the engine archive is checked against (not Windows).
std::string OLLAMA_INSTALLER_SHA256_URL();
std::string SERVICE_SITE_NAME();

}  // namespace quellor::config
