#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/path_text.h"
#include "engine/engine_control.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "windows_test_util.h"

namespace quellor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessWindows, HiddenChildGetsItsArgumentsWholeAndReportsItsExitCode) {
    ASSERT_EQ(engine::hidden_creation_flags(), static_cast<unsigned long>(CREATE_NO_WINDOW));
    const std::vector<std::string> args = {
        "--child", "echo", "3", "plain", "two words", "say \"hi\"", "trailing\\", "Zoë 山田", ""};
    const ProcessResult run =
        run_process(testing::this_program(), args, 60s, engine::hidden_creation_flags());
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    std::string output = run.output;
    std::erase(output, '\r');
    EXPECT_EQ(output, "console=0\nplain\ntwo words\nsay \"hi\"\ntrailing\\\nZoë 山田\n\n");
}

TEST(ProcessWindows, BareProgramNamesAreFoundOnTheSearchPath) {
    const auto cmd = find_executable("cmd");
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->filename().wstring().size(), 7u);  // cmd.exe, in whatever letter case
    EXPECT_EQ(find_executable("cmd.exe").has_value(), true);
    EXPECT_FALSE(find_executable("quellor-no-such-program"));
    EXPECT_FALSE(find_executable("..\\cmd"));

    // A bare name with its extension, as "powershell.exe" is run, is looked up the same way.
    const fs::path program = testing::this_program();
    testing::ScopedEnv path("PATH", config::path_text(program.parent_path()) + ";" +
                                        testing::utf8_of(_wgetenv(L"PATH")));
    const ProcessResult run = run_process(program.filename(), {"--child", "echo", "7"}, 60s,
                                          engine::hidden_creation_flags());
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_FALSE(run_process("quellor-no-such-program.exe", {}, 60s, 0).started);
}

TEST(ProcessWindows, TimeLimitStopsTheChild) {
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult run = run_process(testing::this_program(), {"--child", "hang"}, 300ms,
                                          engine::hidden_creation_flags());
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ProcessWindows, DetachedChildRunsOnItsOwn) {
    testing::TempAppData env(fs::path(L"Zo\u00eb"));
    const fs::path marker = env.root() / L"\u5c71\u7530.txt";
    ASSERT_TRUE(start_detached(testing::this_program(),
                               {"--child", "touch", config::path_text(marker)},
                               engine::hidden_creation_flags()));
    EXPECT_TRUE(testing::wait_until([&] { return testing::wide_file_exists(marker); }, 30s));
    // The child may still hold the file for a moment; the folder goes once it has let go.
    testing::wait_until(
        [&] {
            std::error_code ec;
            return fs::remove(marker, ec) || !fs::exists(marker);
        },
        10s);
}

}  // namespace
}  // namespace quellor::platform
