#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "config/model_choices.h"
#include "engine/engine_control.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

namespace fs = std::filesystem;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

std::string host_of(const fakes::FakeEngine& engine) {
    return "127.0.0.1:" + std::to_string(engine.port());
}

// A port nothing listens on: bound by a server that is stopped again at once.
int closed_port() {
    fakes::FakeEngine engine;
    const int port = engine.start();
    engine.stop();
    return port;
}

TEST(OllamaHost, EngineAddressFollowsTheEnvironment) {
    ScopedEnv unset("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(ollama_url(), "http://127.0.0.1:11434");
    ScopedEnv set("OLLAMA_HOST", ":56789");
    EXPECT_EQ(ollama_url(), "http://127.0.0.1:56789");
}

TEST(EngineQueries, AgainstARunningEngine) {
    fakes::FakeEngine engine;
    engine.start();
    engine.set_installed({"Quellor/smart-lemon-cookie:latest", "other:tag"});
    ScopedEnv host("OLLAMA_HOST", host_of(engine));
    EXPECT_TRUE(ollama_running());
    EXPECT_EQ(installed_models(),
              (std::set<std::string>{"Quellor/smart-lemon-cookie:latest", "other:tag"}));
    EXPECT_TRUE(model_installed("other:tag"));
    EXPECT_FALSE(model_installed("OTHER:TAG"));
    EXPECT_EQ(resolve_installed_model(*config::find_model_choice("lightweight")),
              "Quellor/smart-lemon-cookie:latest");
}

TEST(EngineQueries, FailuresLookLikeAnEngineWithoutModels) {
    ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_FALSE(ollama_running());
    EXPECT_TRUE(installed_models().empty());
    EXPECT_FALSE(model_installed("anything"));
    EXPECT_EQ(resolve_installed_model(*config::find_model_choice("lightweight")), std::nullopt);
}

TEST(ResolveInstalledModel, CanonicalFirstThenAliasesExactCase) {
    const config::ModelChoice& lightweight = *config::find_model_choice("lightweight");
    struct Case {
        std::set<std::string> installed;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"Quellor/smart-lemon-cookie:latest"}, "Quellor/smart-lemon-cookie:latest"},
        {{"Quellor/smart-lemon-cookie:latest", "Quellor/smart-lemon-cookie:7b-q3_K_M"},
         "Quellor/smart-lemon-cookie:7b-q3_K_M"},
        {{"Quellor/smart-lemon-cookie:latest", "Quellor/smart-lemon-cookie:7b-q4_K_M"},
         "Quellor/smart-lemon-cookie:7b-q4_K_M"},
        {{"quellor/smart-lemon-cookie:latest"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_installed_model(lightweight, c.installed), c.expected);
    }
}

TEST(DefaultModelDirectory, EnvironmentThenHome) {
    TempAppData data;
    EXPECT_EQ(default_model_directory(), data.home() / ".ollama" / "models");
    ScopedEnv models("OLLAMA_MODELS", "/srv/models");
    EXPECT_EQ(default_model_directory(), fs::path("/srv/models"));
}

// Starting the engine for real: the fake engine copied in as a program named `ollama`.
class StartOllama : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = data_.root() / "bin";
        fs::create_directories(bin_);
        path_ = std::make_unique<ScopedEnv>("PATH", bin_.string());
        port_ = closed_port();
        host_ = std::make_unique<ScopedEnv>("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_));
    }
    void TearDown() override {
        // Every engine this test started is stopped again: find it by its program path.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
            if (!ec && exe.parent_path() == bin_) {
                ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
            }
        }
    }
    void install_program(const std::string& script_or_empty) {
        const fs::path target = bin_ / "ollama";
        if (script_or_empty.empty()) {
            fs::copy_file(QUELLOR_FAKE_OLLAMA_PATH, target);
        } else {
            std::ofstream(target) << script_or_empty;
        }
        fs::permissions(target, fs::perms::owner_all);
    }

    TempAppData data_;
    fs::path bin_;
    int port_ = 0;
    std::unique_ptr<ScopedEnv> path_, host_;
};

TEST_F(StartOllama, AlreadyRunningStartsNothing) {
    fakes::FakeEngine engine;
    engine.start();
    ScopedEnv host("OLLAMA_HOST", host_of(engine));
    // No program anywhere: true can only come from the running engine.
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
    EXPECT_TRUE(start_ollama());
}

TEST_F(StartOllama, NoProgramFailsAtOnce) {
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(start_ollama(30, std::chrono::seconds(10)));
    // With a 10 s interval, any wait at all would show.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(StartOllama, StartsTheProgramAsADetachedServer) {
    install_program("");
    EXPECT_EQ(find_ollama_exe(), bin_ / "ollama");
    EXPECT_TRUE(start_ollama(60, std::chrono::milliseconds(250)));
    EXPECT_TRUE(ollama_running());
}

TEST_F(StartOllama, ProgramThatNeverAnswersFailsAfterTheChecks) {
    install_program("#!/bin/sh\nexec sleep 30\n");
    EXPECT_FALSE(start_ollama(4, std::chrono::milliseconds(50)));
}

TEST_F(StartOllama, FixedCandidatesCountOnlyAsExistingFiles) {
    const fs::path programs = data_.local_appdata() / "Programs" / "Ollama";
    fs::create_directories(programs / "ollama");  // a folder, not a program
    EXPECT_EQ(find_ollama_exe(), std::nullopt);
    const fs::path user_engine = user_engine_dir() / "bin" / "ollama";
    fs::create_directories(user_engine.parent_path());
    std::ofstream(user_engine) << "";
    EXPECT_EQ(find_ollama_exe(), user_engine);
}

}  // namespace
}  // namespace quellor::engine
