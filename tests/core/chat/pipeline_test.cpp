#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "config/model_choices.h"

namespace quellor::chat::testing {
namespace {

using fakes::ChatScript;
using Ending = ChatScript::Ending;

class Pipeline : public ChatFixture {};

TEST_F(Pipeline, SendStoresTheMessageStreamsAndStoresTheReply) {
    chat_with(character("Nell"));
    engine.queue_chat(reply({"Ahoy", ", ", "friend."}));
    send("  Hello   there\n sailor ");

    EXPECT_TRUE(view.composer.empty());
    EXPECT_EQ(view.send_text, "Thinking\u2026");
    EXPECT_FALSE(view.send_enabled);
    EXPECT_TRUE(state().generating);
    EXPECT_EQ(view.title, "Hello there sailor");
    ASSERT_EQ(view.turns.size(), 1u);
    EXPECT_EQ(view.turns[0].speaker, "Nell");
    EXPECT_EQ(view.turns[0].role, "assistant");
    EXPECT_EQ(view.pump_schedules.back(), std::make_pair(std::chrono::milliseconds(0), true));

    ASSERT_TRUE(pump_until_idle());
    EXPECT_EQ(view.send_text, "Send");
    EXPECT_TRUE(view.send_enabled);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["role"], "user");
    EXPECT_EQ(rows[0]["content"], "Hello   there\n sailor");
    EXPECT_EQ(rows[0]["speaker_id"], "user");
    EXPECT_EQ(rows[0]["speaker_name"], "You");
    EXPECT_EQ(rows[1]["content"], "Ahoy, friend.");
    EXPECT_TRUE(rows[1]["speaker_id"].is_null());
    ASSERT_EQ(state().messages.size(), 2u);
    EXPECT_EQ(state().messages[1], in_memory_message(rows[1]));

    const Json request = last_chat_request();
    EXPECT_EQ(request["model"], TEST_MODEL);
    EXPECT_EQ(request["stream"], true);
    EXPECT_EQ(request["options"]["num_ctx"], 8192);
    ASSERT_EQ(request["messages"].size(), 2u);
    EXPECT_EQ(request["messages"][0]["role"], "system");
    EXPECT_EQ(request["messages"][0]["content"],
              Prompts(state().prompt_state()).build_runtime_system_prompt());
    EXPECT_EQ(request["messages"][1]["content"], "Hello   there\n sailor");
    EXPECT_EQ(request["messages"][1]["sort_order"], 1);

    const auto conversation = conversations->get_conversation(*state().current_conversation_id);
    EXPECT_EQ((*conversation)["model_id"], "balanced");
    EXPECT_EQ((*conversation)["character_id"], "id-Nell");
    EXPECT_EQ((*conversation)["conversation_type"], "single");
}

TEST_F(Pipeline, BlankComposerOrNoCharacterSendsNothing) {
    send("   \n ");
    EXPECT_EQ(view.selector_opens, 1);
    chat_with(character("Nell"));
    send("   \n ");
    EXPECT_FALSE(state().current_conversation_id);
    EXPECT_FALSE(state().generating);
    EXPECT_EQ(engine.request_count("/api/chat"), 0);
}

TEST_F(Pipeline, EmptyPromptSendsNoSystemMessage) {
    settings = Json{{"system_prompt", ""}, {"user_name", ""}};
    pipeline().ensure_conversation(std::string("hi"));
    state().messages.push_back(in_memory_message(
        conversations->append_message(*state().current_conversation_id, "user", "hi")));
    state().generating = true;
    pipeline()._launch_model_generation();
    ASSERT_TRUE(pump_until_idle());
    const Json request = last_chat_request();
    ASSERT_EQ(request["messages"].size(), 1u);
    EXPECT_EQ(request["messages"][0]["role"], "user");
}

TEST_F(Pipeline, OpeningMessageIsStoredFirst) {
    Json nell = character("Nell");
    chat_with(nell);
    state().current_scenario = Json{{"id", "scn-1"}, {"setup", "Fog."}};
    state().current_persona = personas->save_persona(Json{{"name", "Ada"}});
    state().messages = {Json{{"role", "assistant"},
                             {"content", "  Welcome aboard.  "},
                             {"speaker_id", nullptr},
                             {"speaker_name", nullptr}},
                        Json{{"role", "assistant"}, {"content", "   "}}};
    engine.queue_chat(reply({"Hi"}));
    send(std::string(50, 'w'));
    ASSERT_TRUE(pump_until_idle());

    const auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["content"], "Welcome aboard.");
    EXPECT_EQ(rows[0]["sort_order"], 1);
    EXPECT_EQ(rows[1]["content"], std::string(50, 'w'));
    EXPECT_EQ(rows[1]["sort_order"], 2);
    EXPECT_EQ(rows[1]["speaker_name"], "Ada");
    const auto conversation = conversations->get_conversation(*state().current_conversation_id);
    EXPECT_EQ((*conversation)["title"], std::string(42, 'w') + "\u2026");
    EXPECT_EQ((*conversation)["scenario_id"], "scn-1");
    EXPECT_EQ((*conversation)["persona_id"], state().current_persona["id"]);
    EXPECT_EQ((*conversation)["persona_snapshot"]["name"], "Ada");
    EXPECT_FALSE((*conversation)["persona_snapshot"].contains("_folder"));
}

TEST_F(Pipeline, StopMidStreamKeepsTheUserMessageAndDropsQueuedFragments) {
    chat_with(character("Nell"));
    ChatScript slow = reply(std::vector<std::string>(200, "word "));
    slow.delay_between = std::chrono::milliseconds(5);
    engine.queue_chat(slow);
    send("Tell me a story");
    ASSERT_TRUE(pump_until([&] { return !view.turns.empty() && !view.turns[0].text.empty(); }));
    // Let more fragments queue up without applying them, then stop.
    ASSERT_TRUE(wait_until([&] { return pipeline().control()->output_queue.size() >= 3; }));
    pipeline().stop_generation();

    EXPECT_FALSE(state().generating);
    EXPECT_EQ(view.send_text, "Send");
    EXPECT_TRUE(view.turns.empty()) << "the partial reply is removed from view";
    const int writes_at_stop = view.writes;
    for (int i = 0; i < 5; ++i) {
        pipeline().process_queue();
    }
    EXPECT_EQ(view.writes, writes_at_stop);
    EXPECT_TRUE(pipeline().control()->output_queue.empty());
    ASSERT_EQ(state().messages.size(), 1u);
    EXPECT_EQ(state().messages[0]["role"], "user");
    ASSERT_TRUE(wait_until([&] { return pipeline().running_workers() == 0; }));
    EXPECT_EQ(stored().size(), 1u) << "a stopped reply is never stored";
}

TEST_F(Pipeline, StopBreaksAReadOnASilentEngine) {
    chat_with(character("Nell"));
    start_blocked_request([&] { send("Anyone there?"); });
    pipeline().stop_generation();
    EXPECT_TRUE(wait_until([&] { return pipeline().running_workers() == 0; }));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Pipeline, DestroyingTheSessionWhileAWorkerWaitsIsSafe) {
    chat_with(character("Nell"));
    start_blocked_request([&] { send("Anyone there?"); });
    session.reset();  // joins the worker after breaking its read
    EXPECT_EQ(conversations->list_conversations().size(), 1u);
}

struct FailureCase {
    const char* name;
    std::optional<ChatScript> script;  // none: the engine answers before any script
    std::string model;
    std::string shown;
};

TEST_F(Pipeline, FailuresShowTheirTextAndStoreNothing) {
    const std::string tag = config::MODEL_CHOICES().front().second.model;
    const std::string short_name = config::MODEL_CHOICES().front().second.short_name;
    ChatScript no_done = reply({"Half a"});
    no_done.ending = Ending::NoDone;
    ChatScript error_line = reply({"Partial"});
    error_line.ending = Ending::ErrorLine;
    error_line.error_text = "model " + tag + " ran out of memory";
    ChatScript busy = reply({});
    busy.error_status = 503;
    busy.error_text = "busy";
    ChatScript dropped = reply({"Half a"});
    dropped.ending = Ending::DropConnection;
    ChatScript done_null = reply({});
    done_null.raw_lines = {R"({"message": {"content": "Half"}, "done": null})",
                           R"({"message": {"content": " a"}, "done": 0})"};
    done_null.ending = Ending::NoDone;
    ChatScript endless_line = reply({});
    endless_line.raw_lines = {R"({"message": {"content": ")" + std::string(17 << 20, 'x')};
    endless_line.ending = Ending::NoDone;
    const FailureCase cases[] = {
        {"stream without done", no_done, TEST_MODEL,
         "\n\nError: The local AI response ended before completion.\n"},
        {"connection dropped mid-reply", dropped, TEST_MODEL,
         "\n\nError: The local AI response ended before completion.\n"},
        {"done null and 0 are not done", done_null, TEST_MODEL,
         "Half a\n\nError: The local AI response ended before completion.\n"},
        {"a line without end", endless_line, TEST_MODEL,
         "\n\nError: The local AI engine sent a line longer than 16 MiB; the reply was "
         "stopped.\n"},
        {"error line inside a 200 stream, sanitised", error_line, TEST_MODEL,
         "\n\nError: model " + short_name + " ran out of memory\n"},
        {"unknown model", std::nullopt, "missing:latest",
         "\n\nCould not connect to the local AI engine.\nHTTP 404 (Not Found) from the local AI "
         "engine.\n"},
        {"busy engine", busy, TEST_MODEL,
         "\n\nCould not connect to the local AI engine.\nHTTP 503 (Service Unavailable) from the "
         "local AI engine.\n"},
    };
    chat_with(character("Nell"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script) {
            engine.queue_chat(*c.script);
        }
        state().active_model = c.model;
        const std::size_t before = stored().size();
        send("Hello");
        ASSERT_TRUE(pump_until_idle());
        ASSERT_FALSE(view.turns.empty());
        EXPECT_EQ(view.turns.back().text.substr(view.turns.back().text.size() - c.shown.size()),
                  c.shown);
        EXPECT_EQ(stored().size(), before + 1) << "only the user's message is stored";
        EXPECT_EQ(view.send_text, "Send");
    }
}

TEST_F(Pipeline, TheTypedMessageStaysInTheComposerUntilItIsStored) {
    chat_with(character("Nell"));
    engine.set_default_chat(reply({"Hi."}));
    // The database becomes unopenable: a folder stands where its file was.
    const auto break_database = [&] {
        std::filesystem::rename(conversations->db_path(), app_data.root() / "saved.db");
        std::filesystem::create_directory(conversations->db_path());
    };
    const auto repair_database = [&] {
        std::filesystem::remove(conversations->db_path());
        std::filesystem::rename(app_data.root() / "saved.db", conversations->db_path());
    };
    struct Case {
        const char* name;
        bool existing_chat;
    };
    for (const Case& c :
         {Case{"first message of a new chat", false}, Case{"message in a stored chat", true}}) {
        SCOPED_TRACE(c.name);
        state().current_conversation_id.reset();
        state().messages.clear();
        if (c.existing_chat) {
            send("First");
            ASSERT_TRUE(pump_until_idle());
        }
        const std::size_t stored_before = stored().size();
        const int requests_before = engine.request_count("/api/chat");
        view.errors.clear();
        break_database();
        send("Please keep this text");
        EXPECT_EQ(view.composer, "Please keep this text");
        EXPECT_TRUE(view.composer_editable);
        ASSERT_EQ(view.errors.size(), 1u);
        EXPECT_EQ(view.errors[0].first, "Could not send message");
        EXPECT_NE(view.errors[0].second.find("database"), std::string::npos)
            << view.errors[0].second;
        EXPECT_FALSE(state().generating);
        EXPECT_TRUE(view.send_enabled);
        EXPECT_EQ(engine.request_count("/api/chat"), requests_before);

        repair_database();
        pipeline().send_message();  // the kept text, sent again
        EXPECT_TRUE(view.composer.empty());
        ASSERT_TRUE(pump_until_idle());
        const auto rows = stored();
        ASSERT_EQ(rows.size(), stored_before + 2);
        EXPECT_EQ(rows[stored_before]["content"], "Please keep this text");
    }
}

TEST_F(Pipeline, UnreachableEngineIsAConnectionFailure) {
    chat_with(character("Nell"));
    engine.stop();
    send("Hello");
    ASSERT_TRUE(pump_until_idle());
    ASSERT_FALSE(view.turns.empty());
    EXPECT_EQ(view.turns.back().text.rfind("\n\nCould not connect to the local AI engine.\n", 0),
              0u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Pipeline, EmptyCompletedStreamStoresAnEmptyReply) {
    chat_with(character("Nell"));
    engine.queue_chat(reply({}));
    send("Say nothing");
    ASSERT_TRUE(pump_until_idle());
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["role"], "assistant");
    EXPECT_EQ(rows[1]["content"], "");
}

TEST_F(Pipeline, AReplyLandsOnlyInTheConversationItWasLaunchedFor) {
    chat_with(character("Nell"));
    ChatScript slow = reply({"one ", "two ", "three"});
    slow.delay_between = std::chrono::milliseconds(20);
    engine.queue_chat(slow);
    send("First chat");
    const std::string first = *state().current_conversation_id;
    ASSERT_TRUE(pump_until([&] { return !view.turns.empty() && !view.turns[0].text.empty(); }));

    // Another route opens a different conversation while the reply streams.
    const std::string second = conversations->create_conversation({});
    state().current_conversation_id = second;
    state().messages.clear();
    const std::string shown_before_switch = view.turns[0].text;
    const int writes_before = view.writes;
    const int renders_before = view.renders;
    ASSERT_TRUE(pump_until_idle());

    EXPECT_EQ(view.writes, writes_before) << "no fragment reached the other transcript";
    EXPECT_EQ(view.renders, renders_before);
    // The fragments that arrived meanwhile are kept for the hidden conversation, without a gap.
    EXPECT_EQ(shown_before_switch + view.hidden_replies[first].text, "one two three");
    EXPECT_TRUE(state().messages.empty());
    EXPECT_TRUE(conversations->load_messages(second).empty());
    const auto rows = conversations->load_messages(first);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["content"], "one two three");
}

TEST_F(Pipeline, StopWhileAnotherChatIsShownLeavesThatChatAlone) {
    chat_with(character("Nell"));
    start_blocked_request([&] { send("First chat"); });
    const std::string first = *state().current_conversation_id;

    // A new chat opened meanwhile: not stored yet, its scenario opening held in memory.
    state().current_conversation_id.reset();
    state().messages = {Json{{"role", "assistant"}, {"content", "*The lamp flickers.*"}}};
    const int renders_before = view.renders;
    pipeline().stop_generation();

    EXPECT_FALSE(state().generating);
    ASSERT_EQ(state().messages.size(), 1u) << "the new chat's opening stays";
    EXPECT_EQ(state().messages[0]["content"], "*The lamp flickers.*");
    EXPECT_EQ(view.renders, renders_before) << "the shown chat is not redrawn from the store";
    EXPECT_EQ(conversations->load_messages(first).size(), 1u) << "the stopped reply is not stored";
}

TEST_F(Pipeline, AVanishedTranscriptDoesNotStopTheReply) {
    chat_with(character("Nell"));
    engine.queue_chat(reply({"Still ", "stored"}));
    send("Hello");
    view.transcript_gone = true;  // the user left the chat page
    ASSERT_TRUE(pump_until_idle());
    ASSERT_TRUE(pipeline()._last_output_queue_error());
    EXPECT_EQ(pipeline()._last_output_queue_error()->kind, "token");
    EXPECT_EQ(view.send_text, "Send");
    ASSERT_EQ(stored().size(), 2u);
    EXPECT_EQ(stored()[1]["content"], "Still stored");
}

TEST_F(Pipeline, PumpAppliesAtMostABatchPerRun) {
    chat_with(character("Nell"));
    state().generating = true;
    const auto launch = pipeline().control()->begin(GenerationMode::chat);
    GenerationTicket ticket(pipeline().control(), launch.generation_id, launch.cancel_event);
    view.write_chat(std::string("Nell"), "", std::string("assistant"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(ticket.post(GenerationEventKind::token, "x"));
    }
    EXPECT_EQ(pipeline().process_queue(), std::chrono::milliseconds(0));
    EXPECT_EQ(view.turns[0].text.size(), OUTPUT_QUEUE_BATCH);
    EXPECT_EQ(pipeline().process_queue(), std::chrono::milliseconds(25));
    EXPECT_EQ(view.turns[0].text.size(), 300u);
    pipeline().stop_generation();
    EXPECT_EQ(pipeline().process_queue(), std::chrono::milliseconds(100));
    EXPECT_EQ(view.pump_schedules.back(), std::make_pair(std::chrono::milliseconds(100), false));
}

}  // namespace
}  // namespace quellor::chat::testing
