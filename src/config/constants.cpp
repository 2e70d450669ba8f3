/*
 * Works out where the application keeps its data and which service addresses it uses. Nothing is
 * cached: the environment is read on each call, so two calls can differ if a variable changes
 * between them. data_locations only names paths below data_root and creates none of them. The
 * discover address and the default portrait address are derived from ACCOUNT_API_BASE, so
 * overriding that one value moves them too.
 */
#include "config/constants.h"

#include "config/environment.h"

namespace quellor::config {

namespace fs = std::filesystem;

fs::path data_root() {
    // APPDATA is tried first on every platform, so setting it outside Windows redirects the data
    // there as well.
    if (auto appdata = env_path("APPDATA")) {
        return *appdata;
    }
#ifdef _WIN32
    return home_dir();
#else
    if (auto xdg = env_path("XDG_DATA_HOME")) {
        return *xdg;
    }
    return home_dir() / ".local" / "share";
#endif
}

DataLocations data_locations() {
    DataLocations d;
    const fs::path root = data_root();
    d.APP_DIR = root / "Quellor";
    d.LEGACY_TIDEWELL_APP_DIR = root / "Tidewell";
    d.CONFIG_PATH = d.APP_DIR / "config.json";
    d.DB_PATH = d.APP_DIR / "quellor.db";
    d.CHARACTERS_DIR = d.APP_DIR / "characters";
    d.PERSONAS_DIR = d.APP_DIR / "personas";
    d.PUBLISHING_DIR = d.APP_DIR / "publishing";
    d.PUBLISHING_QUEUE_DIR = d.PUBLISHING_DIR / "queue";
    d.DISCOVER_CACHE_PATH = d.PUBLISHING_DIR / "discover_cache.json";
    d.DISCOVER_REMOTE_CACHE_PATH = d.PUBLISHING_DIR / "discover_remote_cache.json";
    d.DISCOVER_PORTRAIT_CACHE_DIR = d.PUBLISHING_DIR / "portrait_cache";
    d.REVIEW_PORTRAIT_CACHE_DIR = d.PUBLISHING_DIR / "review_portrait_cache";
    d.SESSION_TOKEN_PATH = d.APP_DIR / "account_session.dat";
    return d;
}

namespace {
// env_value reports an empty variable as none, so an empty override falls back to the build
// default.
std::string setting(const char* env_name, const char* build_default) {
    if (auto value = env_value(env_name)) {
        return *value;
    }
    return build_default;
}

// The service's host part (scheme and authority) of the account API base.
std::string service_origin() {
    const std::string base = ACCOUNT_API_BASE();
    const auto scheme_end = base.find("://");
    const auto path_start = base.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return path_start == std::string::npos ? base : base.substr(0, path_start);
}
}  // namespace

std::string ACCOUNT_API_BASE() {
    std::string base = setting("QUELLOR_ACCOUNT_API_BASE", QUELLOR_DEFAULT_ACCOUNT_API_BASE);
    // Callers append paths that start with "/", so trailing slashes are dropped here to avoid
    // doubling them.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

std::string DISCOVER_API_URL() {
    return ACCOUNT_API_BASE() + "/discover";
}

std::string NELL_HARROW_PORTRAIT_URL() {
    // The override is used as the complete address; the service origin plays no part in it.
    if (auto value = env_value("QUELLOR_PORTRAIT_URL")) {
        return *value;
    }
    return service_origin() + "/api/v1/assets/portraits/nell-harrow.png";
}

std::string OLLAMA_INSTALLER_URL() {
    return setting("QUELLOR_INSTALLER_URL", QUELLOR_DEFAULT_INSTALLER_URL);
}

std::string SERVICE_SITE_NAME() {
    return setting("QUELLOR_SERVICE_SITE_NAME", QUELLOR_DEFAULT_SERVICE_SITE_NAME);
}

}  // namespace quellor::config
