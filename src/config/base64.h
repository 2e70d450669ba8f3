#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellor::config {

// RFC 4648 Base64, standard alphabet ("+/") or URL-safe ("-_"), always padded with "=".
std::string base64_encode(std::string_view bytes, bool url_safe = false);
// Strict decoding: none for characters outside the alphabet, wrong padding or a length that
// is not a multiple of four.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

}  // namespace quellor::config
