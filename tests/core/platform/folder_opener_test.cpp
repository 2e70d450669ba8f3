#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_opener.h"
#include "support/fake_opener.h"
#include "support/test_env.h"

namespace quellor::platform {
namespace {

namespace fs = std::filesystem;
using quellor::testing::FakeOpener;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

TEST(OpenModelFolder, CreatesAMissingFolderAndPassesThePathAsOneArgument) {
    // Through a shell these would split into several arguments or run a second command.
    const std::vector<std::string> names = {
        "models",
        "my models; touch hacked",
        "$(touch hacked) `touch hacked` 'quoted' \"double\" & | > <",
        "--help",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempAppData data;
        FakeOpener opener(data.root());
        const fs::path folder = data.home() / "nested" / name;
        EXPECT_EQ(open_model_folder(folder), std::nullopt);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(opener.arguments(), std::vector<std::string>{folder.string()});
    }
}

TEST(OpenModelFolder, ExistingFolderIsOpenedAsItIs) {
    TempAppData data;
    FakeOpener opener(data.root());
    const fs::path folder = data.home() / "kept";
    fs::create_directories(folder);
    std::ofstream(folder / "model.bin") << "weights";
    EXPECT_EQ(open_model_folder(folder), std::nullopt);
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{folder.string()});
    EXPECT_TRUE(fs::exists(folder / "model.bin"));
}

TEST(OpenModelFolder, FailuresComeBackAsMessages) {
    TempAppData data;
    const fs::path blocker = data.home() / "a file";
    std::ofstream(blocker) << "not a folder";

    struct Case {
        const char* what;
        fs::path folder;
        bool with_opener;
        std::string message_start;
    };
    const Case cases[] = {
        {"a file in the way", blocker, true, "Could not create " + blocker.string() + ": "},
        {"a file in the way of a parent", blocker / "sub", true,
         "Could not create " + (blocker / "sub").string() + ": "},
        {"no xdg-open on the search path", data.home() / "fresh", false,
         "No file manager could be found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeOpener> opener;
        std::optional<ScopedEnv> empty_path;
        if (c.with_opener) {
            opener.emplace(data.root() / c.what);
        } else {
            empty_path.emplace("PATH", (data.root() / "empty").string());
        }
        const auto message = open_model_folder(c.folder);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->rfind(c.message_start, 0), 0u) << *message;
    }
    // Nothing was replaced on the way.
    EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace
}  // namespace quellor::platform
