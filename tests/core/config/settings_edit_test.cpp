#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/settings_edit.h"
#include "support/test_env.h"

namespace quellor::config {
namespace {

TEST(ContextLengthFromText, WholeNumbersAreClampedAndOtherTextIsTheDefault) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"8192", 8192},
        {"5000", 5000},  // inside the range, not a multiple of 1024
        {"1024", 1024},
        {"131072", 131072},
        {"131073", 131072},
        {"999999999", 131072},
        {"99999999999999999999999999", 131072},  // beyond any integer type
        {"1023", 1024},
        {"0", 1024},
        {"-5", 1024},
        {"-99999999999999999999999999", 1024},
        {"+4096", 4096},
        {"  4096 \n", 4096},
        {"", 8192},
        {"   ", 8192},
        {"abc", 8192},
        {"4096abc", 8192},
        {"40 96", 8192},
        {"4096.0", 8192},
        {"1e4", 8192},
        {"-", 8192},
        {"+", 8192},
        {"0x1000", 8192},
        {"\xd9\xa4\xd9\xa0\xd9\xa9\xd9\xa6", 8192},  // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context_length_from_text(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ApplySettingsEdit, TrimsTextsReadsTheNumberAndKeepsEverythingElse) {
    quellor::testing::TempAppData data;
    AppSettings settings = load_config();
    settings["selected_model_id"] = "balanced";
    settings["unknown_key"] = {{"kept", true}};
    apply_settings_edit(settings,
                        {" \t@handle \n", "\u00a0Ada\u3000", "\n\n  Be brief.\n  \r\n", "70000"});
    EXPECT_EQ(settings["creator_handle"], "@handle");
    EXPECT_EQ(settings["user_name"], "Ada");
    EXPECT_EQ(settings["system_prompt"], "Be brief.");
    EXPECT_EQ(settings["context_length"], 70000);
    EXPECT_EQ(settings["selected_model_id"], "balanced");
    EXPECT_EQ(settings["unknown_key"]["kept"], true);
    EXPECT_EQ(settings["show_reply_figures"], true);

    apply_settings_edit(settings, {"", "   ", " \n ", "lots"});
    EXPECT_EQ(settings["creator_handle"], "");
    EXPECT_EQ(settings["user_name"], "");
    EXPECT_EQ(settings["system_prompt"], "");  // an empty prompt stays empty
    EXPECT_EQ(settings["context_length"], 8192);

    apply_settings_edit(settings, {"", "", "", "", false});
    EXPECT_EQ(settings["show_reply_figures"], false);
}

}  // namespace
}  // namespace quellor::config
