#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/clock.h"
#include "store/conversation_store.h"
#include "support/test_env.h"

namespace {

using quellor::store::ConversationStore;

constexpr int kConversations = 1'000;
constexpr int kMessagesPerConversation = 100;  // 100,000 messages in all

// 100,000 chat-like messages of 20-60 words drawn from a 5,000-word vocabulary (a few words
// very common, most rare, as in prose), bulk-inserted so the index triggers fill the index.
struct Archive {
    quellor::testing::TempAppData app;
    ConversationStore store;

    Archive() {
        std::mt19937 random(7);
        std::vector<std::string> vocabulary;
        for (int i = 0; i < 5'000; ++i) {
            vocabulary.push_back("w" + std::to_string(i) + "x");
        }
        vocabulary[0] = "the";
        vocabulary[1] = "harbour";
        vocabulary[2] = "lighthouse";
        // Zipf-like: word k drawn with weight 1/(k+1).
        std::vector<double> weights;
        for (int i = 0; i < 5'000; ++i) {
            weights.push_back(1.0 / (i + 1));
        }
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<int> length(20, 60);

        // Conversations first: the store's own connection cannot write while the bulk insert
        // below holds the write lock.
        std::vector<std::string> ids;
        for (int c = 0; c < kConversations; ++c) {
            ids.push_back(store.create_conversation({.title = "Chat " + std::to_string(c)}));
        }
        sqlite3* db = nullptr;
        sqlite3_open(store.db_path().string().c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages (conversation_id, role, content, created_at, "
                           "sort_order) VALUES (?, ?, ?, ?, ?)",
                           -1, &insert, nullptr);
        const std::string now = quellor::config::utc_now_text();
        for (int c = 0; c < kConversations; ++c) {
            const std::string& id = ids[static_cast<std::size_t>(c)];
            for (int m = 1; m <= kMessagesPerConversation; ++m) {
                std::string text;
                for (int w = length(random); w > 0; --w) {
                    text += vocabulary[static_cast<std::size_t>(pick(random))];
                    text += w % 9 == 0 ? ". " : " ";
                }
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, m % 2 ? "user" : "assistant", -1, SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 4, now.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int(insert, 5, m);
                if (sqlite3_step(insert) != SQLITE_DONE) {
                    std::abort();
                }
                sqlite3_reset(insert);
            }
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

Archive& archive() {
    static Archive shared;
    return shared;
}

// One search as the Chats page runs it: a fresh connection, the first 50 hits with snippets.
void BM_Search(benchmark::State& state, const char* query) {
    Archive& a = archive();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = a.store.search_messages(query);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_Search, common_word, "the")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, two_words, "harbour lighthouse")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, rare_word, "w4321x")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, prefix_while_typing, "w43")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, no_match, "zzzz")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
