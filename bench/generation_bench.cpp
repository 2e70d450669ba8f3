#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "chat/chat_session.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace {

using namespace quellor;
using Clock = std::chrono::steady_clock;

constexpr int FRAGMENTS = 100'000;

// A chat page that keeps the streamed text and nothing else.
class NullView : public chat::ChatView {
  public:
    std::string transcript;
    long long writes = 0;

    void write_chat(const std::optional<std::string>&, const std::string& text,
                    const std::optional<std::string>&) override {
        ++writes;
        transcript += text;
    }
    void follow_hidden_reply(const std::string&, const std::optional<std::string>&,
                             const std::string&) override {}
    void _render_message_history() override {}
    void _render_active_group_cast() override {}
    void _sync_chat_history_toolbar() override {}
    void refresh_conversation_list() override {}
    void set_send_button(bool, const std::string&) override {}
    void show_chat_title(const std::string&) override {}
    void _set_chat_setup_locked(bool) override {}
    void open_chat_character_selector() override {}
    bool composer_exists() const override { return true; }
    std::string composer_text() const override { return composer; }
    void _set_composer_text(const std::string& text, bool) override { composer = text; }
    void set_composer_editable(bool) override {}
    void append_composer_text(const std::string&) override {}
    void focus_composer() override {}
    bool ask_yes_no(const std::string&, const std::string&) override { return true; }
    void show_info(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    void _schedule_output_queue_pump(std::chrono::milliseconds, bool) override {}

    std::string composer;
};

// Time spent in pump runs that applied events, and how many such runs there were.
struct PumpTiming {
    Clock::duration busy{};
    long long batches = 0;

    std::chrono::milliseconds run(chat::GenerationPipeline& pipeline, const NullView& view) {
        const long long before = view.writes;
        const auto start = Clock::now();
        const auto next = pipeline.process_queue();
        const auto spent = Clock::now() - start;
        if (view.writes != before) {
            busy += spent;
            ++batches;
        }
        return next;
    }
};

void report(benchmark::State& state, const PumpTiming& pump, Clock::duration worker_side,
            long long fragments) {
    const double pump_us = std::chrono::duration<double, std::micro>(pump.busy).count();
    state.counters["batches"] = static_cast<double>(pump.batches);
    state.counters["pump_us_per_batch"] = pump.batches ? pump_us / pump.batches : 0;
    state.counters["pump_ns_per_fragment"] = pump_us * 1000 / fragments;
    if (worker_side != Clock::duration{}) {
        state.counters["post_ns_per_fragment"] =
            std::chrono::duration<double, std::nano>(worker_side).count() / fragments;
    }
}

// Our own work alone: a worker thread posts 100,000 fragments through the generation's ticket
// while the UI side pumps them into the view.
void BM_QueueAndPump(benchmark::State& state) {
    testing::TempAppData data;
    auto conversations = std::make_shared<store::ConversationStore>();
    NullView view;
    chat::ChatSession session(view, conversations, std::make_shared<store::PersonaStore>(),
                              std::make_shared<store::CharacterStore>());
    PumpTiming pump;
    Clock::duration posting{};
    for (auto _ : state) {
        view.transcript.clear();
        view.writes = 0;
        session.state.generating = true;
        const auto launch = session.pipeline.control()->begin(chat::GenerationMode::chat);
        chat::GenerationTicket ticket(session.pipeline.control(), launch.generation_id,
                                      launch.cancel_event);
        view.write_chat(std::string("Nell"), "", std::string("assistant"));
        std::thread worker([&] {
            const auto start = Clock::now();
            for (int i = 0; i < FRAGMENTS; ++i) {
                ticket.post(chat::GenerationEventKind::token, "tok ");
            }
            posting += Clock::now() - start;
        });
        while (view.writes < FRAGMENTS + 1) {
            pump.run(session.pipeline, view);
        }
        worker.join();
        session.pipeline.stop_generation();
    }
    report(state, pump, posting, FRAGMENTS * static_cast<long long>(state.iterations()));
    state.SetItemsProcessed(FRAGMENTS * state.iterations());
}
BENCHMARK(BM_QueueAndPump)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The whole path: a 100,000-fragment reply streamed by the fake engine at full speed, read,
// posted, pumped into the view on the UI timer's schedule and stored.
void BM_FakeEngineReply(benchmark::State& state) {
    testing::TempAppData data;
    fakes::FakeEngine engine;
    engine.start();
    engine.set_installed({"bench:1b"});
    testing::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(engine.port()));
    std::vector<std::string> fragments(FRAGMENTS, "tok ");
    config::AppSettings settings = config::Json{{"system_prompt", ""}, {"user_name", ""}};
    auto conversations = std::make_shared<store::ConversationStore>();
    NullView view;
    auto session = std::make_unique<chat::ChatSession>(view, conversations,
                                                       std::make_shared<store::PersonaStore>(),
                                                       std::make_shared<store::CharacterStore>());
    session->state.config = &settings;
    session->state.active_model = "bench:1b";
    session->state.current_character = config::Json{{"name", "Nell"}};

    PumpTiming pump;
    for (auto _ : state) {
        fakes::ChatScript script;
        script.fragments = fragments;
        script.split_writes = false;
        engine.queue_chat(script);
        view.transcript.clear();
        view.writes = 0;
        session->state.current_conversation_id.reset();
        session->state.messages.clear();
        view.composer = "Tell me everything";
        session->pipeline.send_message();
        // Paced like the UI timer: the next run follows after the delay the pump asks for.
        while (session->state.generating) {
            std::this_thread::sleep_for(pump.run(session->pipeline, view));
        }
        if (view.transcript.size() != fragments.size() * 4) {
            state.SkipWithError("the reply did not arrive whole");
            break;
        }
    }
    report(state, pump, Clock::duration{}, FRAGMENTS * static_cast<long long>(state.iterations()));
    state.SetItemsProcessed(FRAGMENTS * state.iterations());
    session.reset();
}
BENCHMARK(BM_FakeEngineReply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
