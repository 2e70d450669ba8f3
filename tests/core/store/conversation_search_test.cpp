#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/constants.h"
#include "store/conversation_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

using testing::run_sql;
using testing::TempAppData;

std::vector<std::int64_t> hit_ids(const std::vector<SearchHit>& hits) {
    std::vector<std::int64_t> ids;
    for (const auto& hit : hits) {
        ids.push_back(hit.message_id);
    }
    return ids;
}

class ConversationSearchTest : public ::testing::Test {
  protected:
    TempAppData app;
    ConversationStore store;
};

TEST_F(ConversationSearchTest, FollowsAppendEditAndDelete) {
    const std::string harbour = store.create_conversation({.title = "Harbour"});
    const std::string tea = store.create_conversation({.title = "Tea"});
    const auto m1 = store.append_message(harbour, "user", "The lighthouse keeper waves.");
    const auto m2 = store.append_message(harbour, "assistant", "A gull circles the Lighthouse.");
    const auto m3 = store.append_message(tea, "user", "Green tea near the harbour?");

    auto hits = store.search_messages("lighthouse");
    ASSERT_EQ(hit_ids(hits), (std::vector<std::int64_t>{m2["id"], m1["id"]})) << "newest first";
    EXPECT_EQ(hits[0].conversation_id, harbour);
    EXPECT_EQ(hits[0].title, "Harbour");
    EXPECT_EQ(hits[0].sort_order, 2);
    EXPECT_EQ(hits[0].role, "assistant");
    EXPECT_EQ(hits[0].snippet, std::string("A gull circles the ") + SEARCH_MARK_START +
                                   "Lighthouse" + SEARCH_MARK_END + ".");

    // Editing the first message drops the second (truncation) and replaces the words.
    store.update_message_and_truncate_after(harbour, m1["id"], "The keeper rows out.");
    EXPECT_TRUE(store.search_messages("lighthouse").empty());
    EXPECT_EQ(hit_ids(store.search_messages("rows")), (std::vector<std::int64_t>{m1["id"]}));

    store.delete_messages_from(tea, m3["id"]);
    EXPECT_TRUE(store.search_messages("green").empty());
    store.delete_conversation(harbour);
    EXPECT_TRUE(store.search_messages("keeper").empty());
}

TEST_F(ConversationSearchTest, EveryWordMustMatchAndTheLastAlsoAsPrefix) {
    const std::string id = store.create_conversation();
    const auto both = store.append_message(id, "user", "Café au lait by the harbour");
    store.append_message(id, "user", "Only the harbour");
    EXPECT_EQ(hit_ids(store.search_messages("harbour cafe")),
              (std::vector<std::int64_t>{both["id"]}))
        << "accents fold";
    EXPECT_EQ(store.search_messages("harb").size(), 2u) << "still typing";
    EXPECT_TRUE(store.search_messages("harb ").empty()) << "a finished word matches whole";
    EXPECT_TRUE(store.search_messages("").empty());
    EXPECT_TRUE(store.search_messages("   ").empty());
}

TEST_F(ConversationSearchTest, QuerySyntaxNeverReachesTheIndexOrSql) {
    const std::string id = store.create_conversation();
    const auto plain = store.append_message(id, "user", "don't NEAR the OR gate - x* \"quoted\"");
    store.append_message(id, "user", "unrelated words");
    struct Case {
        std::string query;
        bool hits;
    };
    const Case cases[] = {
        {"don't", true},
        {"\"quoted", true},
        {"quoted\"", true},
        {"\"\"\"", false},
        {"NEAR(gate x)", false},
        {"NEAR", true},
        {"OR", true},
        {"gate OR unrelated", false},  // OR is a word here, not an operator
        {"AND NOT", false},
        {"-", false},
        {"- gate", true},
        {"*", false},
        {"x*", true},
        {"gate*", true},
        {"'); DROP TABLE messages; --", false},
        {"content:gate", false},
        {"^gate", true},
        {"(gate", true},
        {"{content}: gate", false},
        {"\x01\x02", false},
    };
    for (const auto& c : cases) {
        std::vector<SearchHit> hits;
        ASSERT_NO_THROW(hits = store.search_messages(c.query)) << c.query;
        if (c.hits) {
            EXPECT_EQ(hit_ids(hits), (std::vector<std::int64_t>{plain["id"]})) << c.query;
        } else {
            EXPECT_TRUE(hits.empty()) << c.query;
        }
    }
    EXPECT_EQ(store.load_messages(id).size(), 2u);
}

TEST_F(ConversationSearchTest, SearchExpressionQuotesEveryWord) {
    EXPECT_EQ(ConversationStore::search_expression("a \"b\" c"), R"("a" """b""" "c"*)");
    EXPECT_EQ(ConversationStore::search_expression("NEAR "), R"("NEAR")");
    EXPECT_EQ(ConversationStore::search_expression("* - \""), "");
}

TEST_F(ConversationSearchTest, TrashedConversationsAreNotFound) {
    const std::string id = store.create_conversation();
    store.append_message(id, "user", "a secret plan");
    ASSERT_TRUE(store.trash_conversation(id));
    EXPECT_TRUE(store.search_messages("secret").empty());
    EXPECT_FALSE(store.get_conversation(id).has_value()) << "a stale link opens nothing";
    ASSERT_TRUE(store.restore_conversation(id));
    EXPECT_TRUE(store.get_conversation(id).has_value());
    EXPECT_EQ(store.search_messages("secret").size(), 1u);
}

TEST(ConversationSearchUpgrade, IndexIsBuiltForAnOldDatabase) {
    TempAppData app;
    const auto db_path = config::data_locations().DB_PATH;
    std::filesystem::create_directories(db_path.parent_path());
    run_sql(db_path, testing::read_bytes(std::filesystem::path(QUELLOR_FIXTURES_DIR) / "store" /
                                         "store_schema_v1.sql"));
    {
        const ConversationStore store;
        const auto hits = store.search_messages("tide");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].title, "Harbour walk");
        EXPECT_EQ(hits[0].sort_order, 2);
        // Existing tables keep their columns.
        EXPECT_EQ(store.load_messages(hits[0].conversation_id)[1]["content"],
                  "Gladly — the tide is out.");
    }
    // An index whose triggers went missing (written by a copy without them) is rebuilt whole.
    run_sql(db_path,
            "DROP TRIGGER messages_fts_insert; INSERT INTO messages (conversation_id, role, "
            "content, created_at, sort_order) VALUES ('7c9e6679-7425-40de-944b-e07fc1f90ae7', "
            "'assistant', 'Black, strong.', '2024-04-01T09:00:02+00:00', 2)");
    const ConversationStore reopened;
    EXPECT_EQ(reopened.search_messages("strong").size(), 1u);
    EXPECT_EQ(reopened.search_messages("tide").size(), 1u);
    reopened.append_message("7c9e6679-7425-40de-944b-e07fc1f90ae7", "user", "Stronger still");
    EXPECT_EQ(reopened.search_messages("strong").size(), 2u);
}

}  // namespace
}  // namespace quellor::store
