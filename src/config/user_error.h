#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quellor::config {

// An error whose message is written for the user (what failed and why). Every error type of
// our own derives from it; any other exception carries a library's text.
class UserError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view UNEXPECTED_ERROR_TEXT = "An unexpected error occurred.";

// The text to show for a failure: our own errors' message, `fallback` for anything else, so a
// library's exception text never reaches the user.
std::string user_error_text(const std::exception& error,
                            std::string_view fallback = UNEXPECTED_ERROR_TEXT);

}  // namespace quellor::config
