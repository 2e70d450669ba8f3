#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quellor::chat::testing {
namespace {

class History : public ChatFixture {
  protected:
    HistoryOperations& history() { return session->history; }

    // A stored one-to-one conversation of alternating turns u1, a1, u2, a2, ...
    std::vector<std::int64_t> open_conversation(int count) {
        chat_with(character("Nell"));
        const std::string id = conversations->create_conversation({});
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            const bool user = i % 2 == 0;
            const std::string content = (user ? "u" : "a") + std::to_string(i / 2 + 1);
            const Json row = user
                                 ? conversations->append_message(
                                       id, "user", content, std::string("user"), std::string("You"))
                                 : conversations->append_message(id, "assistant", content);
            ids.push_back(row["id"].get<std::int64_t>());
        }
        state().current_conversation_id = id;
        history()._reload_current_messages();
        return ids;
    }
    std::vector<std::string> stored_contents() {
        std::vector<std::string> out;
        for (const Json& row : stored()) {
            out.push_back(row["content"]);
        }
        return out;
    }
};

TEST_F(History, RetryInTheMiddleRegeneratesFromTheRemainingHistory) {
    const auto ids = open_conversation(6);
    engine.queue_chat(reply({"new a2"}));
    history().retry_message(ids[3]);
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"u1", "a1", "u2"}));
    EXPECT_TRUE(state().generating);
    EXPECT_EQ(view.send_text, "Thinking\u2026");
    ASSERT_EQ(view.turns.size(), 1u);
    EXPECT_EQ(view.turns[0].speaker, "Nell");
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"u1", "a1", "u2", "new a2"}));
    const Json request = last_chat_request();
    ASSERT_EQ(request["messages"].size(), 4u);  // system + three
    EXPECT_EQ(request["messages"][3]["content"], "u2");

    history().retry_message(ids[0]);  // not an assistant turn
    EXPECT_EQ(stored_contents().size(), 4u);
    EXPECT_FALSE(state().generating);
}

TEST_F(History, DeleteAsksWithCountsAndSpeaker) {
    const struct {
        int delete_index;
        std::string question;
        bool answer;
        std::vector<std::string> left;
    } cases[] = {
        {2, "Delete this message from Nell?\n\nThis cannot be undone.", true, {"u1", "a1"}},
        {0,
         "Delete this You message and the 1 later message?\n\nEverything after this point "
         "depends on the history being removed.\n\nThis cannot be undone.",
         false,
         {"u1", "a1"}},
    };
    const auto ids = open_conversation(3);
    // The newest turn is the user's; make it a reply so the speaker is the character.
    conversations->delete_messages_from(*state().current_conversation_id, ids[2]);
    const auto reply_row =
        conversations->append_message(*state().current_conversation_id, "assistant", "a2");
    std::vector<std::int64_t> targets{ids[0], ids[1], reply_row["id"].get<std::int64_t>()};
    history()._reload_current_messages();
    ASSERT_EQ(stored_contents(), (std::vector<std::string>{"u1", "a1", "a2"}));

    for (const auto& c : cases) {
        view.answers.push_back(c.answer);
        history().delete_message_from_here(targets[static_cast<std::size_t>(c.delete_index)]);
        ASSERT_FALSE(view.questions.empty());
        EXPECT_EQ(view.questions.back().first, "Delete message");
        EXPECT_EQ(view.questions.back().second, c.question);
        EXPECT_EQ(stored_contents(), c.left);
    }
    view.answers.push_back(true);
    history().delete_message_from_here(targets[0]);
    EXPECT_EQ(view.questions.back().second,
              "Delete this You message and the 1 later message?\n\nEverything after this point "
              "depends on the history being removed.\n\nThis cannot be undone.");
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(state().messages.empty());
}

TEST_F(History, EditorWarnsAboutLaterMessages) {
    const auto ids = open_conversation(3);
    const struct {
        std::size_t index;
        std::string speaker_line;
        std::string warning;
    } cases[] = {
        {0, "Your message",
         "Saving this edit will remove 2 later messages, because they were based on the old "
         "conversation history."},
        {1, "Nell's message",
         "Saving this edit will remove 1 later message, because they were based on the old "
         "conversation history."},
        {2, "Your message", ""},
    };
    for (const auto& c : cases) {
        const auto request = history().edit_message(ids[c.index]);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->speaker_line, c.speaker_line);
        EXPECT_EQ(request->warning, c.warning);
        EXPECT_EQ(request->user_turn, c.index != 1);
    }
    EXPECT_EQ(history().edit_latest_message()->message_id, ids[2]);
}

TEST_F(History, SavingAnEditTruncatesAndRegeneratesOnlyWhenAsked) {
    const auto ids = open_conversation(4);
    auto request = *history().edit_message(ids[0]);

    const auto refused = history().save_message_edit(request, "  \n ", false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->title, "Message required");
    EXPECT_EQ(refused->text, "A saved message cannot be empty. Use Delete instead.");
    EXPECT_EQ(stored_contents().size(), 4u);

    EXPECT_FALSE(history().save_message_edit(request, " edited ", false));
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"edited"}));
    EXPECT_FALSE(state().generating) << "Save Only leaves the conversation ending in the turn";

    engine.queue_chat(reply({"fresh"}));
    request = *history().edit_message(ids[0]);
    EXPECT_FALSE(history().save_message_edit(request, "edited again", true));
    EXPECT_TRUE(state().generating);
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"edited again", "fresh"}));
}

TEST_F(History, RetryLatestAnswersAStoppedTurnAndRemoveLatestDeletesOne) {
    open_conversation(3);  // ends in the user's turn, as after a stopped reply
    engine.queue_chat(reply({"answer"}));
    history().retry_latest_message();
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"u1", "a1", "u2", "answer"}));

    history().remove_latest_message();
    EXPECT_EQ(stored_contents(), (std::vector<std::string>{"u1", "a1", "u2"}));
    EXPECT_TRUE(view.questions.empty());
}

TEST_F(History, ChangesAreRefusedWhileGenerating) {
    const auto ids = open_conversation(2);
    state().generating = true;
    history().remove_latest_message();
    history().retry_message(ids[1]);
    EXPECT_FALSE(history().edit_message(ids[0]));
    ASSERT_EQ(view.infos.size(), 3u);
    EXPECT_EQ(view.infos[0],
              std::make_pair(std::string("Response in progress"),
                             std::string("Wait for the current response to finish before "
                                         "changing history.")));
    EXPECT_EQ(stored_contents().size(), 2u);
    state().generating = false;

    state().current_conversation_id.reset();
    history().remove_latest_message();
    EXPECT_EQ(view.infos.size(), 3u) << "no conversation: silently nothing";
}

TEST_F(History, ToolbarRule) {
    using S = HistoryToolbarState;
    EXPECT_EQ(HistoryOperations::toolbar_state_for(false, true, 3, true, true),
              (S{true, false, true, true, true}));
    EXPECT_EQ(HistoryOperations::toolbar_state_for(true, true, 3, true, true),
              (S{false, true, false, false, false}));
    EXPECT_EQ(HistoryOperations::toolbar_state_for(false, false, 0, true, true),
              (S{false, false, false, true, false}));
    EXPECT_EQ(HistoryOperations::toolbar_state_for(false, false, 0, false, true),
              (S{false, false, false, false, false}));
    EXPECT_EQ(HistoryOperations::toolbar_state_for(false, true, 2, true, false),
              (S{true, false, true, false, true}));

    const auto ids = open_conversation(2);
    EXPECT_EQ(history().chat_history_toolbar_state(true), (S{true, false, true, true, true}));
    conversations->delete_messages_from(*state().current_conversation_id, ids[0]);
    // The store is asked, not the in-memory list.
    EXPECT_EQ(history().chat_history_toolbar_state(true), (S{false, false, false, true, false}));
}

}  // namespace
}  // namespace quellor::chat::testing
