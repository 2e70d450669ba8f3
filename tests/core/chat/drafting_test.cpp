#include <string>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quellor::chat::testing {
namespace {

using fakes::ChatScript;

class Drafting : public ChatFixture {
  protected:
    Drafting() {
        chat_with(character("Nell"));
        state().current_persona = Json{{"name", "Ada"}};
    }
    UserDrafting& drafting() { return session->drafting; }
    void draft(const std::string& composer_before) {
        view.composer = composer_before;
        drafting().draft_user_message();
    }
};

TEST_F(Drafting, DraftFillsTheComposerWithoutItsLabel) {
    engine.queue_chat(reply({"Ada", ": I'll take ", "the helm."}));
    draft("");
    EXPECT_TRUE(view.questions.empty()) << "an empty composer needs no question";
    EXPECT_FALSE(view.composer_editable);
    EXPECT_EQ(view.send_text, "Writing\u2026");
    EXPECT_TRUE(state().generating);
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(view.composer, "I'll take the helm.");
    EXPECT_TRUE(view.composer_editable);
    EXPECT_EQ(view.send_text, "Send");
    EXPECT_TRUE(state()._draft_generation_text.empty());
    EXPECT_FALSE(state().current_conversation_id) << "drafting creates no conversation";

    const Json request = last_chat_request();
    EXPECT_EQ(request["options"], (Json{{"num_ctx", 8192}, {"num_predict", 384}}));
    EXPECT_EQ(request["messages"].back()["content"],
              "Draft the user Persona's next message now. Return only the message that should "
              "appear in the input box.");
}

TEST_F(Drafting, ReplaceQuestionGuardsTypedText) {
    draft("my own words");
    ASSERT_EQ(view.questions.size(), 1u);
    EXPECT_EQ(view.questions[0].first, "Replace unsent message?");
    EXPECT_EQ(view.questions[0].second,
              "Replace the text currently in the message box with a new AI-written draft?");
    EXPECT_EQ(view.composer, "my own words");
    EXPECT_FALSE(state().generating);
    EXPECT_EQ(engine.request_count("/api/chat"), 0);

    engine.queue_chat(reply({"A better line"}));
    view.answers.push_back(true);
    draft("my own words");
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(view.composer, "A better line");
}

TEST_F(Drafting, EmptyDraftRestoresTheEarlierBlanks) {
    engine.queue_chat(reply({"  "}));
    draft(" \n ");
    EXPECT_TRUE(view.questions.empty());
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(view.composer, " \n ");
    EXPECT_TRUE(view.composer_editable);
}

TEST_F(Drafting, StopBeforeAnyFragmentRestoresTheComposerExactly) {
    view.answers.push_back(true);
    start_blocked_request([&] { draft("line one\nline two  "); });
    pipeline().stop_generation();
    EXPECT_EQ(view.composer, "line one\nline two  ");
    EXPECT_TRUE(view.composer_editable);
    EXPECT_EQ(view.send_text, "Send");
    EXPECT_FALSE(state().generating);
}

TEST_F(Drafting, StopAfterFragmentsKeepsThePartialDraft) {
    ChatScript slow = reply({"Partial ", "draft ", "text"});
    slow.delay_between = std::chrono::seconds(30);
    engine.queue_chat(slow);
    draft("");
    ASSERT_TRUE(pump_until([&] { return view.composer == "Partial "; }));
    pipeline().stop_generation();
    EXPECT_EQ(view.composer, "Partial ");
    EXPECT_TRUE(view.composer_editable);
}

TEST_F(Drafting, FailuresShowABoxAndKeepThePartialOrEarlierText) {
    ChatScript no_done = reply({"Half"});
    no_done.ending = ChatScript::Ending::NoDone;
    const struct {
        const char* name;
        std::optional<ChatScript> script;  // none: the engine answers before any script
        std::string model;
        std::string message;
        std::string composer;
    } cases[] = {
        {"unknown model", std::nullopt, "missing:1",
         "Could not connect to the local AI engine.\nHTTP 404 (Not Found) from the local AI "
         "engine.",
         "earlier"},
        {"stream without done", no_done, TEST_MODEL,
         "Could not write a user draft.\nThe local AI draft ended before completion.", "Half"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script) {
            engine.queue_chat(*c.script);
        }
        state().active_model = c.model;
        view.answers.push_back(true);
        draft("earlier");
        ASSERT_TRUE(pump_until_idle());
        ASSERT_FALSE(view.errors.empty());
        EXPECT_EQ(view.errors.back().first, "Could not write as user");
        EXPECT_EQ(view.errors.back().second, c.message);
        EXPECT_EQ(view.composer, c.composer);
        EXPECT_TRUE(view.composer_editable);
    }
}

TEST_F(Drafting, GroupHistoryCarriesSpeakerNames) {
    GroupSnapshot group;
    group.participants = {GroupParticipant::from_local(character("Nell"), {}),
                          GroupParticipant::from_local(character("Bram"), {})};
    ASSERT_TRUE(session->group.new_group_chat(group, Json{{"name", "Ada"}}));
    state().messages = {Json{{"role", "assistant"}, {"content", "Ahoy"}, {"speaker_name", "Bram"}}};
    engine.queue_chat(reply({"Hi Bram"}));
    draft("");
    ASSERT_TRUE(pump_until_idle());
    const Json request = last_chat_request();
    EXPECT_EQ(request["messages"][1], (Json{{"role", "assistant"}, {"content", "Bram: Ahoy"}}));
    EXPECT_EQ(engine.request_count("/api/chat"), 1) << "no speaker is chosen for a draft";
    EXPECT_EQ(view.composer, "Hi Bram");
}

}  // namespace
}  // namespace quellor::chat::testing
