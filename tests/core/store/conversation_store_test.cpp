#include "store/conversation_store.h"

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/clock.h"
#include "config/constants.h"
#include "store/sqlite_db.h"
#include "store/store_error.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

using config::Json;
using testing::run_sql;
using testing::TempAppData;

// A clock that moves one second forward at every reading, so every change gets its own time.
class SteppingClock {
  public:
    SteppingClock() {
        config::set_clock_for_testing([this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                         std::chrono::seconds(ticks_++));
        });
    }
    ~SteppingClock() { config::set_clock_for_testing({}); }

  private:
    std::atomic<long long> ticks_{0};
};

class ConversationStoreTest : public ::testing::Test {
  protected:
    std::vector<std::int64_t> positions(const std::string& id) const {
        std::vector<std::int64_t> out;
        for (const auto& m : store.load_messages(id)) {
            out.push_back(m["sort_order"].get<std::int64_t>());
        }
        return out;
    }
    std::string updated_at(const std::string& id) const {
        return store.get_conversation(id).value()["updated_at"].get<std::string>();
    }
    // A conversation with `count` alternating user and assistant messages; returns their ids.
    std::vector<std::int64_t> fill(const std::string& id, int count) const {
        std::vector<std::int64_t> ids;
        for (int i = 1; i <= count; ++i) {
            ids.push_back(store
                              .append_message(id, i % 2 ? "user" : "assistant",
                                              "message " + std::to_string(i))["id"]
                              .get<std::int64_t>());
        }
        return ids;
    }

    TempAppData app;
    SteppingClock clock;
    ConversationStore store;
};

TEST_F(ConversationStoreTest, CreatesDatabaseWithDefaults) {
    EXPECT_TRUE(std::filesystem::exists(app.app_dir() / "quellor.db"));
    const std::string id = store.create_conversation();
    const auto record = store.get_conversation(id).value();
    EXPECT_EQ(record["title"], "New Chat");
    EXPECT_EQ(record["conversation_type"], "single");
    EXPECT_TRUE(record["model_id"].is_null());
    EXPECT_TRUE(record["persona_snapshot"].is_null());
    EXPECT_EQ(record["created_at"], record["updated_at"]);
    EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
    EXPECT_EQ(store.create_conversation({.conversation_type = ""}).size(), 36u);
    EXPECT_FALSE(store.get_conversation("missing").has_value());
}

TEST_F(ConversationStoreTest, TheDatabaseIsReadWithoutAMemoryMap) {
    // A mapped file's I/O error (a network data folder gone away) would end the process.
    SqliteConnection db(store.db_path());
    SqliteStatement pragma(db, "PRAGMA mmap_size");
    ASSERT_TRUE(pragma.step());
    EXPECT_EQ(pragma.column_int(0), 0);
}

TEST_F(ConversationStoreTest, StoresSnapshotsAsOneLineJson) {
    const Json persona = Json::parse(R"({"name": "Zoë", "tags": ["a", "b"], "n": {"k": 1}})");
    const std::string id = store.create_conversation({.title = "Group",
                                                      .model_id = "balanced",
                                                      .character_id = "c1",
                                                      .persona_id = "p1",
                                                      .persona_snapshot = persona,
                                                      .conversation_type = "group",
                                                      .group_snapshot = Json::array({1, 2})});
    const auto record = store.get_conversation(id).value();
    EXPECT_EQ(record["persona_json"], R"({"name": "Zoë", "tags": ["a", "b"], "n": {"k": 1}})");
    EXPECT_EQ(record["persona_snapshot"], persona);
    EXPECT_TRUE(record["group_json"].is_null()) << "only a mapping is stored";
    EXPECT_EQ(record["conversation_type"], "group");

    std::vector<std::string> keys;
    const auto listed = store.list_conversations();
    for (const auto& [key, value] : listed.front().items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "title", "model_id", "character_id", "scenario_id",
                                        "persona_id", "persona_json", "conversation_type",
                                        "group_json", "created_at", "updated_at"}));
}

TEST_F(ConversationStoreTest, BrokenSnapshotTextReadsAsNone) {
    const std::string id = store.create_conversation({.persona_snapshot = {{"name", "A"}}});
    run_sql(store.db_path(),
            "UPDATE conversations SET persona_json = '{\"name\": ', "
            "group_json = '[1, 2]' WHERE id = '" +
                id + "'");
    const auto record = store.get_conversation(id).value();
    EXPECT_TRUE(record["persona_snapshot"].is_null());
    EXPECT_TRUE(record["group_snapshot"].is_null());
    EXPECT_EQ(record["persona_json"], "{\"name\": ");
}

TEST_F(ConversationStoreTest, PositionsAfterTruncation) {
    const std::string id = store.create_conversation();
    const auto first = store.append_message(id, "user", "hello", "user", "You");
    EXPECT_EQ(first["sort_order"], 1);
    EXPECT_EQ(first["speaker_name"], "You");
    EXPECT_EQ(first["conversation_id"], id);
    EXPECT_EQ(store.get_message(id, first["id"].get<std::int64_t>()).value(), first);
    auto ids = fill(id, 4);
    ids.insert(ids.begin(), first["id"].get<std::int64_t>());
    EXPECT_EQ(positions(id), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

    EXPECT_EQ(store.delete_messages_from(id, ids[2]), 3);
    EXPECT_EQ(positions(id), (std::vector<std::int64_t>{1, 2}));
    const auto next = store.append_message(id, "assistant", "again");
    EXPECT_EQ(next["sort_order"], 3);
    EXPECT_GT(next["id"].get<std::int64_t>(), ids.back()) << "ids are never reused";
    EXPECT_TRUE(next["speaker_id"].is_null());
    EXPECT_EQ(updated_at(id), next["created_at"]);
}

TEST_F(ConversationStoreTest, CountsAndDeletesInclusiveOrNot) {
    const std::string id = store.create_conversation();
    const auto ids = fill(id, 3);
    EXPECT_EQ(store.count_messages_from(id, ids[2]), 1);
    EXPECT_EQ(store.count_messages_from(id, ids[2], false), 0);
    EXPECT_EQ(store.count_messages_from(id, ids[0], false), 2);
    EXPECT_EQ(store.delete_messages_from(id, ids[0], false), 2);
    EXPECT_EQ(positions(id), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(store.count_messages_from(id, 999'999), 0);
}

TEST_F(ConversationStoreTest, ForeignMessageIdsChangeNothing) {
    const std::string a = store.create_conversation({.title = "A"});
    const std::string b = store.create_conversation({.title = "B"});
    const auto a_ids = fill(a, 2);
    const auto b_ids = fill(b, 2);
    const std::string a_time = updated_at(a);
    const std::string b_time = updated_at(b);

    EXPECT_EQ(store.delete_messages_from(a, b_ids[0]), 0);
    EXPECT_EQ(store.count_messages_from(a, b_ids[0]), 0);
    EXPECT_FALSE(store.get_message(a, b_ids[0]).has_value());
    EXPECT_FALSE(store.update_message_and_truncate_after(a, b_ids[0], "new").has_value());
    EXPECT_EQ(updated_at(a), a_time);
    EXPECT_EQ(updated_at(b), b_time);
    EXPECT_EQ(store.load_messages(a).size(), 2u);
    EXPECT_EQ(store.load_messages(b).size(), 2u);
    EXPECT_EQ(store.load_messages(b)[0]["content"], "message 1");
    (void)a_ids;
}

TEST_F(ConversationStoreTest, BlankEditsAreRefusedAndKeepLaterMessages) {
    const std::string id = store.create_conversation();
    const auto ids = fill(id, 3);
    for (const char* blank : {"", "   ", "\n\t "}) {
        SCOPED_TRACE(::testing::Message() << "content '" << blank << "'");
        try {
            store.update_message_and_truncate_after(id, ids[0], blank);
            ADD_FAILURE() << "expected a refusal";
        } catch (const StoreError& e) {
            EXPECT_STREQ(e.what(), "Message content cannot be empty.");
        }
        EXPECT_EQ(store.load_messages(id).size(), 3u);
        EXPECT_EQ(store.load_messages(id)[0]["content"], "message 1");
    }
}

TEST_F(ConversationStoreTest, EditReplacesContentAndTruncatesAfter) {
    const std::string id = store.create_conversation();
    const auto ids = fill(id, 4);
    const auto before = store.get_message(id, ids[1]).value();
    const auto edited = store.update_message_and_truncate_after(id, ids[1], "  better  ").value();
    EXPECT_EQ(edited["content"], "better");
    for (const char* key : {"id", "role", "created_at", "sort_order", "speaker_id"}) {
        EXPECT_EQ(edited[key], before[key]) << key;
    }
    EXPECT_EQ(positions(id), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(store.load_messages(id)[1]["content"], "better");
    EXPECT_GT(updated_at(id), before["created_at"].get<std::string>());
}

TEST_F(ConversationStoreTest, RenameSetModelListAndDelete) {
    const std::string older = store.create_conversation({.title = "Older"});
    const std::string newer = store.create_conversation({.title = "Newer"});
    fill(newer, 2);

    const struct {
        std::optional<std::string> given;
        std::string stored;
    } titles[] = {
        {"  Evening walk  ", "Evening walk"},
        {std::nullopt, "New Chat"},
        {"   ", "New Chat"},
        {std::string(79, 'a') + "éé", std::string(79, 'a') + "é"},
    };
    for (const auto& t : titles) {
        store.rename_conversation(older, t.given);
        EXPECT_EQ(store.get_conversation(older).value()["title"], t.stored);
    }
    EXPECT_EQ(store.list_conversations().front()["id"], older) << "renaming touches updated_at";

    store.set_model(newer, "powerful");
    EXPECT_EQ(store.get_conversation(newer).value()["model_id"], "powerful");
    EXPECT_EQ(store.list_conversations().front()["id"], newer);

    store.delete_conversation(newer);
    store.delete_conversation("unknown");
    EXPECT_FALSE(store.get_conversation(newer).has_value());
    EXPECT_TRUE(store.load_messages(newer).empty());
    EXPECT_EQ(store.list_conversations().size(), 1u);
}

TEST_F(ConversationStoreTest, FailedStatementLeavesNothingHalfDone) {
    const std::string id = store.create_conversation();
    const auto ids = fill(id, 3);
    const std::string time = updated_at(id);
    // The last statement of each operation (stamping the conversation) fails.
    run_sql(store.db_path(),
            "CREATE TRIGGER refuse BEFORE UPDATE ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_THROW(store.append_message(id, "user", "lost"), DatabaseError);
    EXPECT_THROW(store.delete_messages_from(id, ids[0]), DatabaseError);
    EXPECT_THROW(store.update_message_and_truncate_after(id, ids[0], "edited"), DatabaseError);
    run_sql(store.db_path(), "DROP TRIGGER refuse");
    run_sql(store.db_path(),
            "CREATE TRIGGER refuse BEFORE DELETE ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
    EXPECT_THROW(store.delete_conversation(id), DatabaseError);

    const auto messages = store.load_messages(id);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["content"], "message 1");
    EXPECT_EQ(updated_at(id), time);
}

TEST_F(ConversationStoreTest, DatabaseFailuresShowNoSqlAndLogTheDetail) {
    const std::string id = store.create_conversation({.title = "Walk"});
    struct Case {
        const char* name;
        const char* trigger;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a message added",
         "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk "
         "is full'); END;",
         [&] { store.append_message(id, "user", "hello"); }},
        {"a conversation renamed",
         "CREATE TRIGGER refuse BEFORE UPDATE ON conversations BEGIN SELECT RAISE(ABORT, "
         "'disk is full'); END;",
         [&] { store.rename_conversation(id, "Run"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_sql(store.db_path(), c.trigger);
        ::testing::internal::CaptureStderr();
        std::string shown;
        try {
            c.change();
        } catch (const DatabaseError& error) {
            shown = error.what();
        }
        const std::string logged = ::testing::internal::GetCapturedStderr();
        run_sql(store.db_path(), "DROP TRIGGER refuse");
        EXPECT_EQ(shown, "Quellor could not read or write its conversation database (quellor.db).");
        EXPECT_NE(logged.find("disk is full"), std::string::npos) << logged;
    }
}

TEST(ConversationStoreReplacedTest, ADatabaseReplacedWhileRunningIsLeftAsItIs) {
    const TempAppData app;
    const std::filesystem::path path = app.app_dir() / "quellor.db";
    const std::filesystem::path backup_path = app.root() / "backup" / "quellor.db";
    {
        const ConversationStore backup(backup_path);
        backup.create_conversation({.title = "From the backup"});
    }
    {
        const ConversationStore store(path);
        const std::string id = store.create_conversation({.title = "Before"});
        store.append_message(id, "user", "hello");
        // A backup tool puts its copy in place while the program runs.
        std::filesystem::rename(backup_path, path);
        const std::function<void()> changes[] = {
            [&] { store.append_message(id, "user", "after"); },
            [&] { store.create_conversation({.title = "After"}); },
            [&] { store.list_conversations(); },
        };
        for (const auto& change : changes) {
            try {
                change();
                ADD_FAILURE() << "the replaced file was used";
            } catch (const DatabaseReplacedError& error) {
                EXPECT_NE(std::string(error.what()).find("Restart Quellor"), std::string::npos);
            }
        }
    }
    // The next start finds the backup whole and as it was.
    const ConversationStore reopened(path);
    const auto listed = reopened.list_conversations();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "From the backup");
    SqliteConnection db(path);
    SqliteStatement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
}

TEST_F(ConversationStoreTest, ConcurrentWritersGetDistinctPositions) {
    const std::string id = store.create_conversation();
    constexpr int kPerThread = 15;
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            const ConversationStore own;  // each thread opens its own connections
            for (int i = 0; i < kPerThread; ++i) {
                own.append_message(id, "user", "t" + std::to_string(t));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    const auto got = positions(id);
    std::vector<std::int64_t> expected(2 * kPerThread);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(got, expected);
}

TEST(ConversationStoreUpgrade, OldSchemaOpensWithoutLoss) {
    TempAppData app;
    const auto db_path = config::data_locations().DB_PATH;
    std::filesystem::create_directories(db_path.parent_path());
    run_sql(db_path, testing::read_bytes(std::filesystem::path(QUELLOR_FIXTURES_DIR) / "store" /
                                         "store_schema_v1.sql"));

    const ConversationStore store;
    const auto list = store.list_conversations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["title"], "Harbour walk");
    for (const auto& record : list) {
        EXPECT_EQ(record["conversation_type"], "single");
        EXPECT_TRUE(record["persona_json"].is_null());
        EXPECT_TRUE(record["group_json"].is_null());
    }
    const std::string id = list[0]["id"];
    const auto record = store.get_conversation(id).value();
    EXPECT_TRUE(record["persona_snapshot"].is_null());
    EXPECT_TRUE(record["group_snapshot"].is_null());
    EXPECT_EQ(record["created_at"], "2024-05-01T10:00:00.000001+00:00");

    const auto messages = store.load_messages(id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Gladly — the tide is out.");
    EXPECT_TRUE(messages[1]["speaker_id"].is_null());
    const auto added = store.append_message(id, "user", "Onwards", "user", "Mara");
    EXPECT_EQ(added["sort_order"], 3);
    EXPECT_EQ(added["id"], 4);
    EXPECT_EQ(store.load_messages(id)[2]["speaker_name"], "Mara");

    const ConversationStore reopened;  // upgrading twice changes nothing
    EXPECT_EQ(reopened.list_conversations().size(), 2u);
}

}  // namespace
}  // namespace quellor::store
