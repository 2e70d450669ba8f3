#include <fstream>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/settings.h"
#include "support/test_env.h"

namespace quellor::config {
namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Settings, MissingOrBrokenFileGivesTheSevenDefaults) {
    // Nesting this deep once exhausted the stack while the defaults were added.
    const std::string deep = "{\"a\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    const char* cases[] = {nullptr, "[1, 2, 3]", "{not json", "\"text\"", "", deep.c_str()};
    for (const char* content : cases) {
        testing::TempAppData data;
        if (content != nullptr) {
            write_text(data_locations().CONFIG_PATH, content);
        }
        const AppSettings settings = load_config();
        EXPECT_EQ(settings.dump(),
                  R"({"selected_model_id":null,"system_prompt":")" +
                      std::string(DEFAULT_SYSTEM_PROMPT) +
                      R"(","context_length":8192,"user_name":"","creator_handle":"",)"
                      R"("default_persona_id":null,"account_email":""})")
            << (content ? content : "(no file)");
        if (content != nullptr) {
            // A read never loses the broken file; only the next save replaces it.
            EXPECT_EQ(*read_file(data_locations().CONFIG_PATH), content);
        }
    }
}

TEST(Settings, RoundTripKeepsBytesOrderUnknownKeysAndNulls) {
    testing::TempAppData data;
    const std::string original =
        "{\n"
        "  \"zz_unknown\": {\n"
        "    \"nested\": [\n"
        "      1,\n"
        "      \"two\"\n"
        "    ]\n"
        "  },\n"
        "  \"user_name\": \"Zo\\u00eb \\u00c5lund \\ud83d\\ude00\",\n"
        "  \"selected_model_id\": \"balanced\",\n"
        "  \"system_prompt\": \"Be kind.\",\n"
        "  \"context_length\": 4096,\n"
        "  \"creator_handle\": \"\",\n"
        "  \"default_persona_id\": null,\n"
        "  \"account_email\": \"a@b.c\",\n"
        "  \"empty\": {}\n"
        "}";
    write_text(data_locations().CONFIG_PATH, original);
    AppSettings settings = load_config();
    EXPECT_EQ(settings["user_name"], "Zoë Ålund 😀");
    save_config(settings);
    EXPECT_EQ(*read_file(data_locations().CONFIG_PATH), original);
}

TEST(Settings, AbsentKeysAreAppendedAfterTheFileKeys) {
    testing::TempAppData data;
    write_text(data_locations().CONFIG_PATH, R"({"user_name": "Ann", "selected_model_id": null})");
    const AppSettings settings = load_config();
    EXPECT_TRUE(settings["selected_model_id"].is_null());
    std::vector<std::string> keys;
    for (const auto& item : settings.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"user_name", "selected_model_id", "system_prompt",
                                              "context_length", "creator_handle",
                                              "default_persona_id", "account_email"}));
}

TEST(Settings, SaveCreatesTheDataFolderAndReportsFailures) {
    testing::TempAppData data;
    AppSettings settings = load_config();
    settings["user_name"] = "Ann";
    save_config(settings);
    EXPECT_EQ(load_config()["user_name"], "Ann");

    // A folder where the file should be: the save fails loudly and the folder is untouched.
    std::filesystem::remove(data_locations().CONFIG_PATH);
    std::filesystem::create_directories(data_locations().CONFIG_PATH);
    EXPECT_THROW(save_config(settings), FileError);
    EXPECT_TRUE(std::filesystem::is_directory(data_locations().CONFIG_PATH));
}

TEST(Settings, ContextLengthClamp) {
    const std::pair<long long, int> cases[] = {
        {8192, 8192}, {1023, 1024}, {1024, 1024}, {131073, 131072}, {-5, 1024}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(clamp_context_length(value), expected) << value;
    }
}

TEST(Settings, ReplyFiguresShowUnlessTurnedOff) {
    const std::pair<Json, bool> cases[] = {
        {Json::object(), true},
        {{{"show_reply_figures", true}}, true},
        {{{"show_reply_figures", false}}, false},
        {{{"show_reply_figures", "false"}}, true},
        {{{"show_reply_figures", 0}}, true},
        {{{"show_reply_figures", nullptr}}, true},
    };
    for (const auto& [settings, shown] : cases) {
        EXPECT_EQ(reply_figures_shown(settings), shown) << settings.dump();
    }
}

TEST(DataLocations, FollowAppdataThenXdg) {
    testing::TempAppData data;
    EXPECT_EQ(data_locations().APP_DIR, data.appdata() / "Quellor");
    EXPECT_EQ(data_locations().LEGACY_TIDEWELL_APP_DIR, data.appdata() / "Tidewell");
    EXPECT_EQ(data_locations().PUBLISHING_QUEUE_DIR, data.app_dir() / "publishing" / "queue");
    testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    EXPECT_EQ(data_locations().APP_DIR, data.root() / "xdg" / "Quellor");
    testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(data_locations().APP_DIR, data.home() / ".local" / "share" / "Quellor");
}

TEST(ServiceSettings, EnvironmentOverridesBuildDefaults) {
    testing::ScopedEnv base("QUELLOR_ACCOUNT_API_BASE", "http://127.0.0.1:8123/api/v1/");
    EXPECT_EQ(ACCOUNT_API_BASE(), "http://127.0.0.1:8123/api/v1");
    EXPECT_EQ(DISCOVER_API_URL(), "http://127.0.0.1:8123/api/v1/discover");
    EXPECT_EQ(NELL_HARROW_PORTRAIT_URL(),
              "http://127.0.0.1:8123/api/v1/assets/portraits/nell-harrow.png");
}

}  // namespace
}  // namespace quellor::config
