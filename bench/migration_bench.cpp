// Importing a SillyTavern data folder of 100 characters (PNG cards with a 256 x 384 portrait)
// and 20,000 chat messages (one chat of 200 messages per character) into an empty library, as
// `quellor --import` and "Import from SillyTavern…" do: a timing program rather than a Google
// Benchmark loop, because the goal is one whole run.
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
#include "migration/importer.h"
#include "store/character_card.h"
#include "support/test_env.h"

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

int main() {
    quellor::testing::TempAppData source;
    const fs::path folder = source.root() / "SillyTavern";
    write_folder(folder);

    std::vector<double> first;
    std::vector<double> again;
    for (int run = 0; run < kRuns; ++run) {
        quellor::testing::TempAppData app;
        const quellor::store::CharacterStore characters;
        const quellor::store::ConversationStore conversations;
        const quellor::store::PersonaStore personas;
        const quellor::migration::Importer importer(characters, conversations, personas);

        auto start = Clock::now();
        const auto report = importer.import_paths({folder});
        first.push_back(seconds_since(start));
        if (report.any_failed() || report.count(quellor::migration::ItemKind::Chat, false) !=
                                       static_cast<std::size_t>(kCharacters)) {
            std::fprintf(stderr, "import failed: %s\n", report.summary().c_str());
            return 1;
        }
        start = Clock::now();
        const auto repeat = importer.import_paths({folder});
        again.push_back(seconds_since(start));
        if (repeat.count(quellor::migration::ItemKind::Chat, true) !=
            static_cast<std::size_t>(kCharacters)) {
            std::fprintf(stderr, "repeat added something: %s\n", repeat.summary().c_str());
            return 1;
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%d characters, %d messages, %d runs\n", kCharacters,
                kCharacters * kMessagesPerChat, kRuns);
    std::printf("%-44s %6.2f s (slowest %.2f s)  goal < 5 s\n", "first import", median(first),
                *std::max_element(first.begin(), first.end()));
    std::printf("%-44s %6.2f s (slowest %.2f s)\n", "the same folder again", median(again),
                *std::max_element(again.begin(), again.end()));
    return 0;
}
