#pragma once

#include <string>
#include <string_view>

namespace quellor::platform {

// UTF-8 text as a PowerShell single-quoted literal, quotes included. PowerShell ends such a
// literal at the typographic single quotes (U+2018 to U+201B) as well as at "'", so each of
// them is doubled; nothing else in the literal is interpreted.
std::string powershell_literal(std::string_view text);

}  // namespace quellor::platform
