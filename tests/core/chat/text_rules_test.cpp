#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/generation_control.h"
#include "chat/generation_pipeline.h"
#include "chat/generation_worker.h"
#include "chat/user_drafting.h"

namespace quellor::chat {
namespace {

TEST(ConversationTitle, CollapsesBlanksAndCutsAtFortyTwo) {
    const std::string forty_two(42, 'a');
    const struct {
        std::string message;
        std::string title;
    } cases[] = {
        {"  Hello   there\n\tworld  ", "Hello there world"},
        {forty_two, forty_two},
        {std::string(50, 'b'), std::string(42, 'b') + "\u2026"},
        {std::string(41, 'c') + "\u00e9\u00e9", std::string(41, 'c') + "\u00e9\u2026"},
        {"a\u00a0\u2003b", "a b"},
        {"", "New Chat"},
        {" \n\t ", "New Chat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GenerationPipeline::conversation_title(c.message), c.title) << c.message;
    }
}

TEST(RouterAnswer, FirstWholeWordTokenNamesTheSpeaker) {
    const struct {
        const char* answer;
        std::optional<std::size_t> index;  // among three participants
    } cases[] = {
        {"P2.", 1},
        {"p03", 2},
        {"P1", 0},
        {"The next speaker is P3", 2},
        {"(P2)", 1},
        {"P3 then P1", 2},
        {"P2, P1", 1},
        {"xP2", std::nullopt},
        {"_P2", std::nullopt},
        {"\u00e9P2", std::nullopt},
        {"P2a", std::nullopt},
        {"P2a P1", 0},
        {"P9", std::nullopt},
        {"P9 P1", std::nullopt},
        {"P0", std::nullopt},
        {"P 2", std::nullopt},
        {"P", std::nullopt},
        {"P123456789012345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"Nobody", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_router_choice(c.answer, 3), c.index) << c.answer;
    }
}

TEST(DraftLabels, OneLeadingLabelIsRemoved) {
    const std::vector<std::string> labels{"Ada", "User", "You"};
    const struct {
        const char* draft;
        const char* cleaned;
    } cases[] = {
        {"Ada: Hello there", "Hello there"},
        {"  ada :  Hello  ", "Hello"},
        {"you : fine", "fine"},
        {"USER:hi", "hi"},
        {"User: User: twice", "User: twice"},
        {"Ada Lovelace: no", "Ada Lovelace: no"},
        {"Adam: not a label", "Adam: not a label"},
        {"You know what:", "You know what:"},
        {"Hello Ada:", "Hello Ada:"},
        {"Ada:", ""},
        {"  plain text \n", "plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserDrafting::strip_speaker_label(c.draft, labels), c.cleaned) << c.draft;
    }
    // Labels are literal text, never patterns.
    EXPECT_EQ(UserDrafting::strip_speaker_label("A.*: x", {"A.*"}), "x");
    EXPECT_EQ(UserDrafting::strip_speaker_label("Abc: x", {"A.*"}), "Abc: x");
}

TEST(OutputPump, IntervalFollowsTheQueueAndTheGeneration) {
    using std::chrono::milliseconds;
    EXPECT_EQ(output_pump_interval(true, true), milliseconds(0));
    EXPECT_EQ(output_pump_interval(true, false), milliseconds(0));
    EXPECT_EQ(output_pump_interval(false, true), milliseconds(25));
    EXPECT_EQ(output_pump_interval(false, false), milliseconds(100));
}

TEST(GenerationControlRules, ActivityFollowsIdFlagAndStop) {
    auto control = std::make_shared<GenerationControl>();
    const auto first = control->begin(GenerationMode::chat);
    EXPECT_TRUE(control->_generation_is_active(first.generation_id, first.cancel_event));
    const auto second = control->begin(GenerationMode::user_draft);
    EXPECT_EQ(second.generation_id, first.generation_id + 1);
    EXPECT_FALSE(control->_generation_is_active(first.generation_id, first.cancel_event));
    EXPECT_FALSE(control->_generation_is_active(second.generation_id, first.cancel_event));
    GenerationTicket stale(control, first.generation_id, first.cancel_event);
    EXPECT_FALSE(stale.post(GenerationEventKind::token, "late"));
    EXPECT_TRUE(control->output_queue.empty());

    GenerationTicket ticket(control, second.generation_id, second.cancel_event);
    EXPECT_TRUE(ticket.post(GenerationEventKind::draft_token, "x"));
    const auto stopped = control->stop_active();
    EXPECT_EQ(stopped.mode, GenerationMode::user_draft);
    EXPECT_TRUE(second.cancel_event->load());
    EXPECT_FALSE(ticket.active());
    EXPECT_FALSE(ticket.post(GenerationEventKind::draft_token, "y"));
    EXPECT_FALSE(control->_release_generation(second.generation_id));
    EXPECT_EQ(control->output_queue.size(), 1u);
}

}  // namespace
}  // namespace quellor::chat
