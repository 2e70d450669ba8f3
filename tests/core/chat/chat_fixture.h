#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_session.h"
#include "config/text.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace quellor::chat::testing {

using config::Json;
using quellor::testing::wait_until;

// A stand-in for the chat page: keeps a simple model of what the page would show and records
// every call. Used on the test thread only, which plays the UI thread.
class RecordingView : public ChatView {
  public:
    struct Turn {
        std::string speaker;
        std::string role;
        std::string text;
    };

    // Transcript
    std::vector<Turn> turns;            // since the last render
    std::vector<std::string> speakers;  // every turn ever started, in order
    std::vector<std::string> notices;
    bool streaming = false;
    int renders = 0;
    int cast_renders = 0;
    int toolbar_syncs = 0;
    int list_refreshes = 0;
    int selector_opens = 0;
    std::string title;
    std::vector<bool> setup_locks;
    // Send button
    bool send_enabled = true;
    std::string send_text = "Send";
    // Composer
    std::string composer;
    bool composer_editable = true;
    int composer_focus = 0;
    // Dialogs
    std::deque<bool> answers;  // pre-answered yes/no questions (none left: no)
    std::vector<std::pair<std::string, std::string>> questions, infos, errors;
    // Pump
    std::vector<std::pair<std::chrono::milliseconds, bool>> pump_schedules;
    // Failure injection: write_chat throws (the transcript widget is gone).
    bool transcript_gone = false;
    int writes = 0;

    void write_chat(const std::optional<std::string>& speaker, const std::string& text,
                    const std::optional<std::string>& role) override {
        ++writes;
        if (transcript_gone) {
            throw std::runtime_error("transcript destroyed");
        }
        if (speaker) {
            turns.push_back({*speaker, role.value_or("?"), text});
            speakers.push_back(*speaker);
            streaming = true;
        } else if (streaming) {
            turns.back().text += text;
        } else {
            notices.push_back(config::trim(text));
        }
    }
    // The hidden conversation's streamed reply, as follow_hidden_reply received it.
    std::map<std::string, Turn> hidden_replies;
    void follow_hidden_reply(const std::string& conversation_id,
                             const std::optional<std::string>& speaker,
                             const std::string& text) override {
        if (speaker) {
            hidden_replies[conversation_id] = {*speaker, "assistant", text};
        } else {
            hidden_replies[conversation_id].text += text;
        }
    }
    void _render_message_history() override {
        ++renders;
        turns.clear();
        streaming = false;
    }
    void _render_active_group_cast() override { ++cast_renders; }
    void _sync_chat_history_toolbar() override { ++toolbar_syncs; }
    void refresh_conversation_list() override { ++list_refreshes; }
    void set_send_button(bool enabled, const std::string& text) override {
        send_enabled = enabled;
        send_text = text;
    }
    void show_chat_title(const std::string& text) override { title = text; }
    void _set_chat_setup_locked(bool locked) override { setup_locks.push_back(locked); }
    void open_chat_character_selector() override { ++selector_opens; }
    bool composer_exists() const override { return true; }
    std::string composer_text() const override { return composer; }
    void _set_composer_text(const std::string& text, bool editable) override {
        composer = text;
        composer_editable = editable;
    }
    void set_composer_editable(bool editable) override { composer_editable = editable; }
    void append_composer_text(const std::string& text) override {
        EXPECT_FALSE(composer_editable) << "a draft streams into a read-only composer";
        composer += text;
    }
    void focus_composer() override { ++composer_focus; }
    bool ask_yes_no(const std::string& t, const std::string& text) override {
        questions.emplace_back(t, text);
        if (answers.empty()) {
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void show_info(const std::string& t, const std::string& text) override {
        infos.emplace_back(t, text);
    }
    void show_error(const std::string& t, const std::string& text) override {
        errors.emplace_back(t, text);
    }
    void _schedule_output_queue_pump(std::chrono::milliseconds delay, bool restart) override {
        pump_schedules.emplace_back(delay, restart);
    }
};

inline const char* const TEST_MODEL = "test-model:1b";

// A temporary data folder, a fake engine on loopback, real stores and one chat session whose
// view records what the page would show. The session is destroyed first, so its workers are
// joined while the engine still runs.
class ChatFixture : public ::testing::Test {
  protected:
    ChatFixture() {
        engine.start();
        engine.set_installed({TEST_MODEL});
        host_env = std::make_unique<quellor::testing::ScopedEnv>(
            "OLLAMA_HOST", "127.0.0.1:" + std::to_string(engine.port()));
        settings = Json{{"system_prompt", "Be kind."}, {"context_length", 8192}, {"user_name", ""}};
        conversations = std::make_shared<store::ConversationStore>();
        personas = std::make_shared<store::PersonaStore>();
        characters = std::make_shared<store::CharacterStore>();
        session = std::make_unique<ChatSession>(view, conversations, personas, characters);
        state().config = &settings;
        state().active_model = TEST_MODEL;
        state().selected_model_id = "balanced";
    }
    ~ChatFixture() override { session.reset(); }

    ChatState& state() { return session->state; }
    GenerationPipeline& pipeline() { return session->pipeline; }

    static Json character(const std::string& name, const std::string& id = "") {
        return Json{{"id", id.empty() ? "id-" + name : id},
                    {"name", name},
                    {"summary", name + " is a test character."}};
    }
    void chat_with(const Json& who) { state().current_character = who; }

    // Runs the pump, as the UI timer would, until `ready` holds; false on the deadline.
    bool pump_until(const std::function<bool()>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_until(
            [&] {
                pipeline().process_queue();
                return ready();
            },
            timeout);
    }
    bool pump_until_idle() {
        return pump_until([&] { return !state().generating; });
    }
    // Types into the composer and presses Send.
    void send(const std::string& text) {
        view.composer = text;
        pipeline().send_message();
    }
    std::vector<Json> stored() {
        return state().current_conversation_id
                   ? conversations->load_messages(*state().current_conversation_id)
                   : std::vector<Json>{};
    }
    Json last_chat_request() {
        const auto requests = engine.chat_requests();
        return requests.empty() ? Json() : requests.back();
    }
    static fakes::ChatScript reply(std::vector<std::string> fragments) {
        fakes::ChatScript script;
        script.fragments = std::move(fragments);
        return script;
    }

    // A reply that stays silent, not even a status line, until the engine stops.
    static fakes::ChatScript silent_reply() {
        fakes::ChatScript script = reply({"late"});
        script.delay_before_first = std::chrono::seconds(60);
        return script;
    }
    // Sends (or drafts, with `draft`) against a silent engine and waits until it was asked.
    void start_blocked_request(const std::function<void()>& start) {
        engine.queue_chat(silent_reply());
        start();
        ASSERT_TRUE(engine.wait_for_chat_requests(1, std::chrono::seconds(10)));
    }

    quellor::testing::TempAppData app_data;
    fakes::FakeEngine engine;
    std::unique_ptr<quellor::testing::ScopedEnv> host_env;
    config::AppSettings settings;
    std::shared_ptr<store::ConversationStore> conversations;
    std::shared_ptr<store::PersonaStore> personas;
    std::shared_ptr<store::CharacterStore> characters;
    RecordingView view;
    std::unique_ptr<ChatSession> session;
};

}  // namespace quellor::chat::testing
