/*
 * Gives authoring tests a private data folder, a character store and a scripted local engine. The
 * constructor starts the engine and points OLLAMA_HOST at its port, so code that reads that
 * variable talks to the fake. Tests queue answers before the call under test and can inspect the
 * last request afterwards.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_format.h"
#include "fake_ollama/fake_engine.h"
#include "store/character_store.h"
#include "support/test_env.h"

namespace quellor::authoring::testing {

using config::Json;

inline const char* const TEST_MODEL = "test-model:1b";

// A temporary data folder, a real character store and the fake engine on loopback.
class AuthoringFixture : public ::testing::Test {
  public:
    AuthoringFixture() {
        engine.start();
        engine.set_installed({TEST_MODEL});
        // Held by pointer because the value needs the port, which is read after the engine has
        // started.
        host_env = std::make_unique<quellor::testing::ScopedEnv>(
            "OLLAMA_HOST", "127.0.0.1:" + std::to_string(engine.port()));
    }

    // The engine's next single answer carries `content` as the message text.
    void answer_with(const std::string& content) {
        fakes::ChatScript script;
        script.fragments = {content};
        engine.queue_chat(script);
    }
    void answer_with(const Json& object) { answer_with(object.dump()); }

    // Gives a null Json when no chat request has arrived yet.
    Json last_request() const {
        const auto requests = engine.chat_requests();
        return requests.empty() ? Json() : requests.back();
    }

    // `name` may contain subfolders, which are created; binary mode keeps the bytes unchanged.
    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = app_data.root() / name;
        std::filesystem::create_directories(path.parent_path());
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return path;
    }

    // Declaration order matters: the folder is set up before the store and outlives it, and
    // host_env is undone before the engine goes.
    quellor::testing::TempAppData app_data;
    fakes::FakeEngine engine;
    std::unique_ptr<quellor::testing::ScopedEnv> host_env;
    store::CharacterStore characters;
};

}  // namespace quellor::authoring::testing
