#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "config/text.h"

namespace quellor::platform {

namespace {
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "app.quellor.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "key";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;  // the zeroed second attribute ends the list
    }();
    return &value;
}

// Frees a GError on every path.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
}  // namespace

bool store_secret(const std::string& key, const std::string& label, const std::string& secret) {
    // The Secret Service carries text; a token is always UTF-8 without NUL bytes.
    if (!config::is_valid_utf8(secret) || secret.find('\0') != std::string::npos) {
        return false;
    }
    ErrorHolder holder;
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), secret.c_str(), nullptr,
                                                       &holder.error, "key", key.c_str(), nullptr);
    return stored != FALSE && holder.error == nullptr;
}

std::optional<std::string> lookup_secret(const std::string& key) {
    ErrorHolder holder;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &holder.error, "key", key.c_str(), nullptr);
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string secret(found);
    secret_password_free(found);
    return secret;
}

void clear_secret(const std::string& key) {
    ErrorHolder holder;
    secret_password_clear_sync(schema(), nullptr, &holder.error, "key", key.c_str(), nullptr);
}

}  // namespace quellor::platform
