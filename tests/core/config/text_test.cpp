#include <limits>

#include <gtest/gtest.h>

#include "config/number_text.h"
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

TEST(NumberText, GroupedThousandsWhateverTheLocale) {
    const std::pair<long long, std::string> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1204, "1,204"},
        {131072, "131,072"},
        {-12000, "-12,000"},
        {-999, "-999"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(grouped_thousands(value), text) << value;
    }
}

}  // namespace
}  // namespace quellor::config
