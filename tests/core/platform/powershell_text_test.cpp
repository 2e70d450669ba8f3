#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/powershell_text.h"

namespace quellor::platform {
namespace {

TEST(PowershellLiteral, EveryQuoteThatEndsALiteralIsDoubled) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Users\Zoë\AppData\Local\Temp\OllamaSetup.exe)",
         R"('C:\Users\Zoë\AppData\Local\Temp\OllamaSetup.exe')"},
        {"", "''"},
        {"O'Brien", "'O''Brien'"},
        {"O\u2019Brien", "'O\u2019\u2019Brien'"},
        {"\u2018a\u201a\u201b", "'\u2018\u2018a\u201a\u201a\u201b\u201b'"},
        {"$env:x; `n \"q\"", "'$env:x; `n \"q\"'"},  // nothing else is special inside
        {"\u2014 \u201c", "'\u2014 \u201c'"},        // other punctuation stays single
        {"\xE2\x80", "'\xE2\x80'"},                  // a cut sequence is kept as it is
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(powershell_literal(text), literal) << text;
    }
}

}  // namespace
}  // namespace quellor::platform
