// Importing a SillyTavern data folder of 100 characters (PNG cards with a 256 x 384 portrait)
// and 20,000 chat messages (one chat of 200 messages per character) into an empty library by
// running `quellor --import FOLDER` itself, start-up and all: a timing program rather than a
// Google Benchmark loop, because the goal is one whole run.
//   first import, from the folder to every character and conversation stored   goal < 5 s
//   the same folder again (everything recognised, nothing added)
// Each run starts on a fresh data folder; the SillyTavern folder is written once. The median
// of three runs is shown, and the slowest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/json_format.h"
#include "config/path_text.h"
#include "platform/process.h"
#include "store/conversation_store.h"
#include "store/character_card.h"
#include "support/test_env.h"
#include "bench_stats.h"

using quellor::bench::median;
using quellor::bench::worst_of;

namespace {

namespace fs = std::filesystem;
using config_json = quellor::config::Json;
using Clock = std::chrono::steady_clock;

constexpr int kCharacters = 100;
constexpr int kMessagesPerChat = 200;
constexpr int kRuns = 3;

void write_folder(const fs::path& folder) {
    fs::create_directories(folder / "characters");
    for (int i = 0; i < kCharacters; ++i) {
        const std::string name = "Character " + std::to_string(i);
        config_json record = config_json::object();
        record["name"] = name;
        record["description"] = std::string(1500, 'd');
        record["opening_message"] = "Hello, I am " + name + ".";
        const std::string portrait = quellor::store::placeholder_portrait(record);
        std::ofstream(folder / "characters" / (name + ".png"), std::ios::binary)
            << quellor::store::write_card_png(portrait, record, quellor::store::CardVersion::V2);

        const fs::path chats = folder / "chats" / name;
        fs::create_directories(chats);
        std::ofstream out(chats / (name + " - 2024-07-04@15h01m00s.jsonl"), std::ios::binary);
        config_json header = {{"user_name", "Ann"},
                              {"character_name", name},
                              {"create_date", "2024-07-04 @15h 01m 00s 000ms"},
                              {"chat_metadata", config_json::object()}};
        out << header.dump() << '\n';
        for (int m = 0; m < kMessagesPerChat; ++m) {
            const bool user = m % 2 == 1;
            config_json line = {{"name", user ? "Ann" : name},
                                {"is_user", user},
                                {"is_system", false},
                                {"send_date", 1720105260000LL + m * 60000LL},
                                {"mes", std::string(300, user ? 'u' : 'c')},
                                {"extra", config_json::object()}};
            if (!user) {
                line["swipes"] = {line["mes"], "another take"};
                line["swipe_id"] = 0;
            }
            out << line.dump() << '\n';
        }
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// One run of the real program, as a user types it; the exit code says whether all went in.
int run_import(const fs::path& folder) {
    const auto result = quellor::platform::run_process(
        QUELLOR_APP_PATH, {"--import", quellor::config::path_text(folder)}, std::chrono::minutes(5),
        0, false);
    return result.started && !result.timed_out ? result.exit_code : -1;
}

int main() {
    quellor::testing::TempAppData source;
    const fs::path folder = source.root() / "SillyTavern";
    write_folder(folder);

    std::vector<double> first;
    std::vector<double> again;
    for (int run = 0; run < kRuns; ++run) {
        quellor::testing::TempAppData app;  // the program imports into this data folder

        auto start = Clock::now();
        if (run_import(folder) != 0) {
            std::fprintf(stderr, "quellor --import failed\n");
            return 1;
        }
        first.push_back(seconds_since(start));
        const quellor::store::ConversationStore conversations;
        if (conversations.list_conversations().size() != static_cast<std::size_t>(kCharacters)) {
            std::fprintf(stderr, "import stored %zu conversations\n",
                         conversations.list_conversations().size());
            return 1;
        }
        start = Clock::now();
        if (run_import(folder) != 0) {
            std::fprintf(stderr, "the repeated import failed\n");
            return 1;
        }
        again.push_back(seconds_since(start));
        if (conversations.list_conversations().size() != static_cast<std::size_t>(kCharacters)) {
            std::fprintf(stderr, "the repeated import added conversations\n");
            return 1;
        }
    }
    std::printf("quellor --import, %d characters, %d messages, %d runs\n", kCharacters,
                kCharacters * kMessagesPerChat, kRuns);
    std::printf("%-44s %6.2f s (slowest %.2f s)  goal < 5 s\n", "first import", median(first),
                worst_of(first));
    std::printf("%-44s %6.2f s (slowest %.2f s)\n", "the same folder again", median(again),
                worst_of(again));
    return 0;
}
