#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/json_format.h"
#include "config/uuid.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "support/test_env.h"

namespace {

using quellor::config::Json;
using quellor::store::CharacterStore;
using quellor::store::ConversationStore;

constexpr int kMessages = 10'000;
constexpr int kCharacters = 1'000;

// A conversation of kMessages messages, bulk-inserted in one transaction for a quick set-up.
struct LongConversation {
    quellor::testing::TempAppData app;
    ConversationStore store;
    std::string id = store.create_conversation({.title = "Long"});

    LongConversation() {
        sqlite3* db = nullptr;
        sqlite3_open(store.db_path().string().c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages (conversation_id, role, content, speaker_id, "
                           "speaker_name, created_at, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr);
        const std::string text(400, 'x');
        const std::string now = quellor::config::utc_now_text();
        for (int i = 1; i <= kMessages; ++i) {
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, i % 2 ? "user" : "assistant", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, i % 2 ? "user" : nullptr, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, i % 2 ? "You" : nullptr, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 6, now.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 7, i);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// kCharacters characters of realistic size, written straight to disk.
struct Library {
    quellor::testing::TempAppData app;
    CharacterStore store;
    std::string middle_id;

    Library() {
        for (int i = 0; i < kCharacters; ++i) {
            Json record = {{"id", quellor::config::uuid4()},
                           {"name", "Character " + std::to_string(i)},
                           {"category", "Companion"},
                           {"summary", std::string(300, 's')},
                           {"personality", {"warm", "curious", "stubborn"}},
                           {"background", std::string(1200, 'b')},
                           {"scenarios", Json::array()}};
            for (int s = 0; s < 3; ++s) {
                record["scenarios"].push_back({{"id", "scenario-" + std::to_string(s)},
                                               {"title", "Title"},
                                               {"setup", std::string(400, 'u')},
                                               {"opening_message", std::string(300, 'o')}});
            }
            if (i == kCharacters / 2) {
                middle_id = record["id"];
            }
            const std::string folder = "Character-" + std::to_string(i) + "-" +
                                       record["id"].get<std::string>().substr(0, 8);
            quellor::config::write_file_atomically(
                store.characters_dir() / folder / "character.json",
                quellor::config::dump_record_json(record));
        }
    }
};

// The controller keeps the open conversation's messages and replaces them when a chat opens.
void BM_LoadMessages(benchmark::State& state) {
    LongConversation chat;
    std::vector<quellor::store::MessageRecord> current;
    for (auto _ : state) {
        current = chat.store.load_messages(chat.id);
        benchmark::DoNotOptimize(current);
    }
}
BENCHMARK(BM_LoadMessages)->Unit(benchmark::kMillisecond);

void BM_AppendMessage(benchmark::State& state) {
    LongConversation chat;
    for (auto _ : state) {
        auto message = chat.store.append_message(chat.id, "assistant", "A reply of some length.");
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListCharacters(benchmark::State& state) {
    Library library;
    for (auto _ : state) {
        auto all = library.store.list_characters();
        benchmark::DoNotOptimize(all);
    }
}
BENCHMARK(BM_ListCharacters)->Unit(benchmark::kMillisecond);

void BM_GetCharacter(benchmark::State& state) {
    Library library;
    for (auto _ : state) {
        auto one = library.store.get_character(library.middle_id);
        benchmark::DoNotOptimize(one);
    }
}
BENCHMARK(BM_GetCharacter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
