#include "config/user_error.h"

namespace quellor::config {

std::string user_error_text(const std::exception& error, std::string_view fallback) {
    if (dynamic_cast<const UserError*>(&error) != nullptr) {
        return error.what();
    }
    return std::string(fallback);
}

}  // namespace quellor::config
