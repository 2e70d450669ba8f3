/*
 * Runs AuthoringRunner jobs against the fake engine and checks what they report and what they
 * leave in the store. Jobs finish on a worker thread, so a test starts one, polls with a time
 * limit until an outcome or an idle runner is seen, and then reads the results under the outcome's
 * mutex. The cases cover a build, a refused request, two kinds of refine and the destruction of a
 * runner with requests in flight.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "authoring/authoring_runner.h"
#include "authoring_fixture.h"
#include "config/model_choices.h"

namespace quellor::authoring {
namespace {

using quellor::testing::wait_until;
using testing::AuthoringFixture;
using testing::TEST_MODEL;

// What a job reported, written by the worker and read by the test.
struct Outcome {
    // Guards both results below; a test holds it while reading them, since the worker writes from
    // another thread.
    std::mutex mutex;
    std::optional<CharacterRecord> saved;
    std::optional<std::string> failure;

    // The callback keeps a bare pointer to this Outcome, so the Outcome must outlive the runner.
    // The tests declare it first for that reason: locals are destroyed in reverse order.
    AuthoringRunner::OnCharacter on_saved() {
        return [this](const CharacterRecord& record) {
            std::lock_guard lock(mutex);
            saved = record;
        };
    }
    AuthoringRunner::OnFailure on_failed() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            failure = text;
        };
    }
    // Takes the mutex itself, so calling it while already holding the lock would deadlock.
    bool reported() {
        std::lock_guard lock(mutex);
        return saved.has_value() || failure.has_value();
    }
};

CharacterBrief simple_brief() {
    CharacterBrief brief;
    brief.name = "Ada";
    brief.description = "A retired cartographer.";
    return brief;
}

using AuthoringRunnerTest = AuthoringFixture;

TEST_F(AuthoringRunnerTest, BuildReportsTheSavedCharacter) {
    // The answer has no name, so the "Ada" expected below has to come from the brief.
    answer_with(Json{{"summary", "Quiet."}, {"scenarios", Json::array()}});
    Outcome outcome;
    AuthoringRunner runner(characters);
    runner.start_build(simple_brief(), TEST_MODEL, outcome.on_saved(), outcome.on_failed());
    ASSERT_TRUE(wait_until([&] { return outcome.reported(); }));
    // Declared after the runner, so the lock is released before the runner is destroyed and cannot
    // block a callback that is still finishing.
    std::lock_guard lock(outcome.mutex);
    ASSERT_TRUE(outcome.saved.has_value()) << outcome.failure.value_or("");
    EXPECT_EQ((*outcome.saved)["name"], "Ada");
    // Reading the record back by its id shows that it was stored and not merely passed to the
    // callback.
    EXPECT_EQ(characters.get_character((*outcome.saved)["id"])->value("summary", ""), "Quiet.");
}

TEST_F(AuthoringRunnerTest, EngineRefusalIsReportedAndSavesNothing) {
    // The fixture installs just TEST_MODEL, so a tag from the application's own choices is unknown
    // to the engine.
    const std::string tag = config::MODEL_CHOICES().front().second.model;
    Outcome outcome;
    AuthoringRunner runner(characters);
    // The engine does not have this model installed, so it refuses the request.
    runner.start_build(simple_brief(), tag, outcome.on_saved(), outcome.on_failed());
    ASSERT_TRUE(wait_until([&] { return outcome.reported(); }));
    std::lock_guard lock(outcome.mutex);
    ASSERT_TRUE(outcome.failure.has_value());
    // The user gets the general text for status 404, and the next check makes sure that the model
    // tag does not appear in it.
    EXPECT_EQ(*outcome.failure, engine::describe_http_status(404));
    EXPECT_EQ(outcome.failure->find(tag), std::string::npos) << *outcome.failure;
    EXPECT_FALSE(outcome.saved.has_value());
    EXPECT_TRUE(characters.list_characters().empty());
}

TEST_F(AuthoringRunnerTest, RefineOfAGoneCharacterReportsNothing) {
    Outcome outcome;
    AuthoringRunner runner(characters);
    runner.start_refine("no-such-id", "x", TEST_MODEL, outcome.on_saved(), outcome.on_failed());
    // No callback is expected, so there is no report to wait for; the running count falling to
    // zero marks the end of the job instead.
    ASSERT_TRUE(wait_until([&] { return runner.running() == 0; }));
    EXPECT_FALSE(outcome.reported());
}

TEST_F(AuthoringRunnerTest, RefineReportsTheRevisedCharacter) {
    const CharacterRecord stored = characters.save_character({{"name", "Ada"}});
    answer_with(Json{{"name", "Ada"}, {"summary", "Braver now."}});
    Outcome outcome;
    AuthoringRunner runner(characters);
    runner.start_refine(stored["id"], "braver", TEST_MODEL, outcome.on_saved(),
                        outcome.on_failed());
    ASSERT_TRUE(wait_until([&] { return outcome.reported(); }));
    std::lock_guard lock(outcome.mutex);
    ASSERT_TRUE(outcome.saved.has_value()) << outcome.failure.value_or("");
    // An unchanged id shows that the refine revised the stored character and did not create a
    // second one.
    EXPECT_EQ((*outcome.saved)["id"], stored["id"]);
    EXPECT_EQ((*outcome.saved)["summary"], "Braver now.");
}

TEST_F(AuthoringRunnerTest, DestroyingTheRunnerBreaksSilentRequestsAndReportsNothing) {
    fakes::ChatScript silent;
    silent.fragments = {"{}"};
    // Far longer than the test should take, so both requests are still waiting for their first
    // fragment when the runner is destroyed. One script is queued for each build.
    silent.delay_before_first = std::chrono::seconds(120);
    engine.queue_chat(silent);
    engine.queue_chat(silent);
    auto outcome = std::make_shared<Outcome>();
    {
        AuthoringRunner runner(characters);
        runner.start_build(simple_brief(), TEST_MODEL, outcome->on_saved(), outcome->on_failed());
        runner.start_build(simple_brief(), TEST_MODEL, outcome->on_saved(), outcome->on_failed());
        // Without this wait the runner could be destroyed before the requests reach the engine,
        // and breaking an open request would go untested.
        ASSERT_TRUE(engine.wait_for_chat_requests(2, std::chrono::seconds(10)));
        EXPECT_EQ(runner.running(), 2u);
    }  // must return without waiting for the engine's answer
    EXPECT_FALSE(outcome->reported());
    EXPECT_TRUE(characters.list_characters().empty());
}

}  // namespace
}  // namespace quellor::authoring
