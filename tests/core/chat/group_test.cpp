#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quellor::chat::testing {
namespace {

using fakes::ChatScript;

class Group : public ChatFixture {
  protected:
    GroupChat& group() { return session->group; }

    std::string save_character(const std::string& name) {
        return characters->save_character(
            Json{{"name", name}, {"summary", name + " summary"}})["id"];
    }
    // Opens a new group chat of `names`, hosted by the first.
    std::vector<std::string> open_group(const std::vector<std::string>& names) {
        std::vector<std::string> keys;
        for (const auto& name : names) {
            const std::string id = save_character(name);
            EXPECT_TRUE(group()._group_add_local(id));
            keys.push_back(GroupChat::_group_key("local", id));
        }
        const auto snapshot = group().start_group_chat_from_selection();
        EXPECT_TRUE(snapshot);
        EXPECT_TRUE(group().new_group_chat(*snapshot, Json()));
        return keys;
    }
    static ChatScript router(const std::string& answer) {
        ChatScript script;
        script.fragments = {answer};
        return script;
    }
    std::string last_speaker() { return view.speakers.empty() ? "" : view.speakers.back(); }
};

TEST_F(Group, SelectionRulesAndLimit) {
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(save_character("C" + std::to_string(i)));
    }
    EXPECT_TRUE(group()._toggle_group_local(ids[0]));
    EXPECT_FALSE(group().can_start_group_chat());
    EXPECT_TRUE(group()._group_add_local(ids[0]));
    EXPECT_EQ(state().group_selection.size(), 1u) << "the same character is selected once";
    EXPECT_FALSE(group()._group_add_local("no-such-character"));
    EXPECT_TRUE(group()._group_add_local(ids[1]));
    EXPECT_TRUE(group().can_start_group_chat()) << "two participants can start";
    for (int i = 2; i < 8; ++i) {
        EXPECT_TRUE(group()._group_add_local(ids[static_cast<std::size_t>(i)]));
    }
    EXPECT_FALSE(group()._toggle_group_local(ids[8]));
    ASSERT_EQ(view.infos.size(), 1u);
    EXPECT_EQ(view.infos[0].first, "Group limit");
    EXPECT_EQ(view.infos[0].second, "Group Chat V1 supports up to 8 characters at once.");
    EXPECT_EQ(state().group_selection.size(), 8u);

    const std::string host = GroupChat::_group_key("local", ids[0]);
    EXPECT_EQ(state().group_host_key, host);
    EXPECT_FALSE(group()._toggle_group_local(ids[0]));  // removes the host
    EXPECT_EQ(state().group_host_key, GroupChat::_group_key("local", ids[1]));
    group()._set_group_host("local:not-selected");
    EXPECT_EQ(state().group_host_key, GroupChat::_group_key("local", ids[1]));

    const Json entry{{"name", "Harbor Pilot"},
                     {"portrait_url", "http://127.0.0.1:1/p.png"},
                     {"character", {{"name", "Pilot"}, {"_folder", "x"}}}};
    EXPECT_TRUE(group()._group_add_discover(
        "harbor-pilot", [&](const std::string&) { return std::optional(entry); },
        [](const std::string&) { return std::optional<std::filesystem::path>("/tmp/p.png"); }));
    const GroupParticipant* pilot = group()._group_find("discover:harbor-pilot");
    ASSERT_TRUE(pilot);
    EXPECT_EQ(pilot->name, "Harbor Pilot");
    EXPECT_EQ(pilot->portrait_path, "/tmp/p.png");
    EXPECT_FALSE(pilot->character.contains("_folder"));
    group()._group_remove("discover:harbor-pilot");
    EXPECT_FALSE(group()._group_add_discover(
        "gone", [](const std::string&) { return std::optional<Json>(); }, nullptr));
    EXPECT_EQ(view.errors.back().first, "Discover unavailable");
    EXPECT_EQ(view.errors.back().second, "Quellor could not download this character definition.");

    const auto snapshot = group().start_group_chat_from_selection();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->participants.size(), 7u);
    EXPECT_EQ(snapshot->host_key, GroupChat::_group_key("local", ids[1]));
    EXPECT_TRUE(state().group_selection.empty());
    EXPECT_FALSE(state().group_host_key);
}

TEST_F(Group, NewGroupChatNeedsTwoUsableParticipants) {
    GroupSnapshot thin;
    GroupParticipant broken;
    broken.key = "local:b";
    broken.character = "not a definition";
    thin.participants = {GroupParticipant::from_local(Json{{"id", "a"}, {"name", "A"}}, {}),
                         broken};
    EXPECT_FALSE(group().new_group_chat(thin, Json()));
    EXPECT_FALSE(state().current_group);

    thin.participants.push_back(GroupParticipant::from_local(Json{{"id", "c"}, {"name", "C"}}, {}));
    thin.host_key = "local:unknown";
    EXPECT_TRUE(group().new_group_chat(thin, Json{{"name", "Ada"}}));
    EXPECT_EQ(state().current_group->participants.size(), 2u);
    EXPECT_EQ(group()._group_host()->key, "local:a") << "an unknown host key means the first";
    EXPECT_EQ(state().current_character["name"], "A");
    EXPECT_EQ(state().current_persona["name"], "Ada");
    EXPECT_EQ(group().opening_message("Welcome")["speaker_id"], "local:a");
}

TEST_F(Group, RouterAnswersPickTheSpeakerOrFallBackToTheHost) {
    open_group({"Nell", "Bram", "Iris"});
    const struct {
        const char* answer;
        const char* speaker;
    } cases[] = {
        {"P2.", "Bram"}, {"p03", "Iris"},      {"xP2", "Nell"}, {"P2a", "Nell"},
        {"P9", "Nell"},  {"P3 or P2", "Iris"}, {"", "Nell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        engine.queue_chat(router(c.answer));
        engine.queue_chat(reply({"Line from the speaker"}));
        send("What now?");
        ASSERT_TRUE(pump_until_idle());
        EXPECT_EQ(last_speaker(), c.speaker);
        EXPECT_EQ(stored().back()["speaker_name"], c.speaker);
    }
    const auto requests = engine.chat_requests();
    const Json& routing = requests[requests.size() - 2];
    EXPECT_EQ(routing["stream"], false);
    EXPECT_EQ(routing["options"],
              (Json{{"num_ctx", 4096}, {"num_predict", 12}, {"temperature", 0}}));
    EXPECT_EQ(routing["messages"][0]["content"],
              "You are a silent turn-selection router for a multi-character roleplay.");
    EXPECT_NE(routing["messages"][1]["content"].get<std::string>().find("P3: Iris \u2014 Iris "
                                                                        "summary"),
              std::string::npos);
    const Json& turn = requests.back();
    EXPECT_EQ(turn["messages"][0]["content"].get<std::string>().rfind("GROUP ROLEPLAY", 0), 0u);
    EXPECT_EQ(turn["messages"][1]["content"], "User: What now?");

    const auto conversation = conversations->get_conversation(*state().current_conversation_id);
    EXPECT_EQ((*conversation)["conversation_type"], "group");
    EXPECT_EQ((*conversation)["title"], "Nell, Bram, Iris");
    EXPECT_EQ((*conversation)["group_snapshot"]["participants"].size(), 3u);
}

TEST_F(Group, WithTheEngineDownTheHostIsChosen) {
    open_group({"Nell", "Bram"});
    engine.stop();
    send("Hello?");
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(last_speaker(), "Nell");
    EXPECT_EQ(view.turns.back().text.rfind("\n\nCould not connect to the local AI engine.\n", 0),
              0u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Group, RetryAndRequestedTurnsSkipTheRouter) {
    const auto keys = open_group({"Nell", "Bram"});
    engine.queue_chat(reply({"Bram speaks"}));
    group().request_group_speaker(keys[1]);
    EXPECT_EQ(state().pending_group_speaker_key, keys[1]);
    EXPECT_TRUE(state().current_conversation_id) << "the conversation is stored first";
    ASSERT_TRUE(pump_until_idle());
    EXPECT_FALSE(state().pending_group_speaker_key);
    ASSERT_EQ(stored().size(), 1u) << "no user message is added";
    EXPECT_EQ(stored()[0]["speaker_id"], keys[1]);
    EXPECT_EQ(engine.request_count("/api/chat"), 1);

    engine.queue_chat(reply({"Bram again"}));
    session->history.retry_message(stored()[0]["id"].get<std::int64_t>());
    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(engine.request_count("/api/chat"), 2);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0]["content"], "Bram again");
    EXPECT_EQ(stored()[0]["speaker_name"], "Bram");

    group().request_group_speaker("local:stranger");
    EXPECT_FALSE(state().generating);
}

TEST_F(Group, SavedGroupKeepsItsCastAfterALocalCharacterIsDeleted) {
    const std::string nell = save_character("Nell");
    const std::string bram = save_character("Bram");
    ASSERT_TRUE(group()._group_add_local(nell));
    ASSERT_TRUE(group()._group_add_local(bram));
    const std::string bram_key = GroupChat::_group_key("local", bram);
    group()._set_group_host(bram_key);
    ASSERT_TRUE(group().new_group_chat(*group().start_group_chat_from_selection(), Json()));
    pipeline().ensure_conversation(std::nullopt);
    ASSERT_TRUE(characters->delete_character(bram));

    const auto conversation = conversations->get_conversation(*state().current_conversation_id);
    ASSERT_TRUE(conversation);
    const GroupSnapshot reopened = GroupSnapshot::from_json((*conversation)["group_snapshot"]);
    ASSERT_EQ(reopened.participants.size(), 2u);
    EXPECT_EQ(reopened.participants[0].key, GroupChat::_group_key("local", nell));
    EXPECT_EQ(reopened.participants[1].key, bram_key);
    EXPECT_EQ(reopened.host()->key, bram_key);
    EXPECT_EQ(reopened.host()->character["summary"], "Bram summary");

    ASSERT_TRUE(group().new_group_chat(reopened, Json()));
    EXPECT_EQ(group()._group_host()->name, "Bram");
    EXPECT_EQ(state().current_character["name"], "Bram");
}

TEST_F(Group, StopWhileTheRouterWaitsChoosesNobody) {
    open_group({"Nell", "Bram"});
    start_blocked_request([&] { send("Hello?"); });
    pipeline().stop_generation();
    ASSERT_TRUE(wait_until([&] { return pipeline().running_workers() == 0; }));
    pipeline().process_queue();
    EXPECT_TRUE(view.speakers.empty());
    EXPECT_EQ(engine.request_count("/api/chat"), 1);
    EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace quellor::chat::testing
