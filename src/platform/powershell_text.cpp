#include "platform/powershell_text.h"

namespace quellor::platform {

std::string powershell_literal(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2018..U+201B in UTF-8: E2 80 98..9B.
        if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size()) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            if (last >= 0x98 && last <= 0x9B) {
                const std::string_view quote = text.substr(i, 3);
                out.append(quote).append(quote);
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
        if (text[i] == '\'') {
            out.push_back('\'');
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace quellor::platform
