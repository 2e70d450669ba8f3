#include "engine/startup_route.h"

#include <gtest/gtest.h>

#include "config/model_choices.h"
#include "support/engine_program_fixture.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

using quellor::testing::EngineProgram;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

std::string canonical_tag(const std::string& id) {
    return config::find_model_choice(id)->model;
}

struct RunningCase {
    const char* name;
    std::optional<std::string> selected;
    std::vector<std::string> installed;
    StartupRoute route;
    std::optional<std::string> active_model;
};

TEST(StartupRoute, RunningEngineChoosesChatsOnlyForAnInstalledSelectedModel) {
    const RunningCase cases[] = {
        {"installed canonical tag",
         "lightweight",
         {canonical_tag("lightweight")},
         StartupRoute::ChatsPage,
         canonical_tag("lightweight")},
        {"installed alias only",
         "balanced_alt",
         {"Quellor/cydonia-v4.3:latest"},
         StartupRoute::ChatsPage,
         "Quellor/cydonia-v4.3:latest"},
        {"no selection",
         std::nullopt,
         {canonical_tag("lightweight")},
         StartupRoute::ModelSetup,
         std::nullopt},
        {"unknown model id",
         "no_such_model",
         {canonical_tag("lightweight")},
         StartupRoute::ModelSetup,
         std::nullopt},
        {"selected model no longer installed",
         "powerful",
         {canonical_tag("lightweight")},
         StartupRoute::ModelSetup,
         std::nullopt},
        {"tag in other letter case is not the model",
         "balanced_alt",
         {"quellor/cydonia-v4.3:24b-q4_k_m"},
         StartupRoute::ModelSetup,
         std::nullopt},
    };
    TempAppData data;
    fakes::FakeEngine engine;
    engine.start();
    ScopedEnv host("OLLAMA_HOST", engine.base_url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.set_installed(c.installed);
        const StartupDecision decision = startup_check(c.selected);
        EXPECT_EQ(decision.route, c.route);
        EXPECT_EQ(decision.active_model, c.active_model);
        EXPECT_TRUE(decision.message.empty());
    }
}

TEST(StartupRoute, NoEngineProgramLeadsToEngineSetup) {
    TempAppData data;
    ScopedEnv host("OLLAMA_HOST",
                   "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port()));
    ScopedEnv path("PATH", (data.root() / "empty-bin").string());
    const StartupDecision decision = startup_check("lightweight");
    EXPECT_EQ(decision.route, StartupRoute::EngineSetup);
    EXPECT_FALSE(decision.active_model);
}

TEST(StartupRoute, InstalledButStoppedEngineIsStartedAndTheChatsPageFollows) {
    TempAppData data;
    ScopedEnv host("OLLAMA_HOST",
                   "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port()));
    EngineProgram program(data.root() / "bin", EngineProgram::Kind::Serves,
                          {canonical_tag("balanced_alt")});
    const StartupDecision decision =
        startup_check("balanced_alt", {200, std::chrono::milliseconds(25)});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(decision.route, StartupRoute::ChatsPage);
    EXPECT_EQ(decision.active_model, canonical_tag("balanced_alt"));
}

TEST(StartupRoute, ProgramThatNeverAnswersLeadsToTheEngineProblem) {
    TempAppData data;
    ScopedEnv host("OLLAMA_HOST",
                   "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port()));
    EngineProgram program(data.root() / "bin", EngineProgram::Kind::NeverAnswers);
    const StartupDecision decision =
        startup_check("lightweight", {3, std::chrono::milliseconds(10)});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(decision.route, StartupRoute::EngineError);
    EXPECT_EQ(decision.message, "Quellor found Ollama but could not start it.");
    EXPECT_FALSE(decision.active_model);
}

}  // namespace
}  // namespace quellor::engine
