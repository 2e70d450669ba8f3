#include <limits>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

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

// The white-space table must stay the Unicode White_Space set (plus the ASCII information
// separators) that ICU knows, over every code point.
TEST(Text, WhiteSpaceTableMatchesUnicode) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const bool expected =
            u_isUWhiteSpace(static_cast<UChar32>(cp)) || (cp >= 0x1C && cp <= 0x1F);
        ASSERT_EQ(is_unicode_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Text, TrimKeepsBrokenSequencesAtEitherEnd) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80"},  // a cut U+3000 is no space
        {"x \x80", "x \x80"},
        {"\xc0\xa0x", "\xc0\xa0x"},                 // an overlong space is no space
        {"x\xe2\x80\xa8\xe2\x80\xa8", "x"},         // U+2028 twice
        {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},  // four-byte letters stay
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
