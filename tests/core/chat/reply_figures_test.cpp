#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat/reply_figures.h"
#include "chat_fixture.h"

namespace quellor::chat::testing {
namespace {

TEST(ReplyFiguresText, EachPartNeedsItsFigures) {
    constexpr auto none = std::nullopt;
    constexpr long long max = std::numeric_limits<long long>::max();
    struct Case {
        engine::DoneFigures done;
        long long context_length;
        std::string text;
    };
    const Case cases[] = {
        {{42, 2'295'081'967, 1162},
         8192,
         "42 tokens \u00b7 18.3 tok/s \u00b7 context 1,204 / 8,192"},
        {{1, 1'000'000'000, 0}, 131072, "1 token \u00b7 1.0 tok/s \u00b7 context 1 / 131,072"},
        {{1234567, 0, none}, 8192, "1,234,567 tokens"},  // no time: no speed
        {{42, none, 100}, 0, "42 tokens"},               // no context length: no context
        {{none, 5, 900}, 4096, "context 900 / 4,096"},   // the prompt alone
        {{none, none, none}, 8192, ""},
        // The context count saturates instead of overflowing.
        {{max, none, max},
         8192,
         "9,223,372,036,854,775,807 tokens \u00b7 context 9,223,372,036,854,775,807 / 8,192"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply_figures_text({c.done, c.context_length}), c.text) << c.text;
    }
}

class ReplyFiguresPipeline : public ChatFixture {};

TEST_F(ReplyFiguresPipeline, AFinishedReplyKeepsItsFiguresInMemoryOnly) {
    chat_with(character("Nell"));
    engine.queue_chat(reply({"Ahoy", ", ", "friend."}));
    send("Hello");
    ASSERT_TRUE(pump_until_idle());
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    const auto id = rows[1]["id"].get<std::int64_t>();
    ASSERT_EQ(state().reply_figures.count(id), 1u);
    const ReplyFigures& figures = state().reply_figures.at(id);
    EXPECT_EQ(figures.done.eval_count, 3);
    EXPECT_TRUE(figures.done.eval_duration_ns);
    EXPECT_TRUE(figures.done.prompt_eval_count);
    EXPECT_EQ(figures.context_length, 8192);
    // Neither the stored row nor the in-memory message carries them.
    EXPECT_EQ(rows[1]["content"], "Ahoy, friend.");
    EXPECT_FALSE(rows[1].contains("figures"));
    EXPECT_EQ(state().messages[1], in_memory_message(rows[1]));
    EXPECT_EQ(state().reply_figures.count(rows[0]["id"].get<std::int64_t>()), 0u);
}

}  // namespace
}  // namespace quellor::chat::testing
