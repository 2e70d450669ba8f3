#include <gtest/gtest.h>

#include "engine/network_state.h"
#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

TEST(NetworkState, ReportsTheEngineAndWhereThingsLive) {
    TempAppData data;
    fakes::FakeEngine engine;
    const int port = engine.start();
    ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));

    NetworkState state = network_state();
    EXPECT_TRUE(state.engine_running);
    EXPECT_EQ(state.local_api, engine.base_url());
    EXPECT_EQ(state.app_data, data.app_dir());
    EXPECT_EQ(state.model_data, data.home() / ".ollama" / "models");
    EXPECT_EQ(state.network_note, NETWORK_NOTE);

    ScopedEnv models("OLLAMA_MODELS", (data.root() / "elsewhere").string());
    engine.stop();
    state = network_state();
    EXPECT_FALSE(state.engine_running);
    EXPECT_EQ(state.local_api, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(state.model_data, data.root() / "elsewhere");
}

}  // namespace
}  // namespace quellor::engine
