#include <gtest/gtest.h>

#include "config/text.h"

namespace quellor::config {
namespace {

TEST(Text, TrimRemovesWhiteSpaceOfAnyScriptOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  plain \t\n", "plain"},
        {"\u00a0\u3000inner  space\u2003\u2028", "inner  space"},
        {"\u3000\u00a0", ""},
        {"", ""},
        {"Zoë", "Zoë"},
        {" \xff broken ", "\xff broken"},  // invalid bytes are kept, never dropped
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(trim(in), out);
    }
}

}  // namespace
}  // namespace quellor::config
