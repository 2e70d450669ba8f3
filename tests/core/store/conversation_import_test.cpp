#include <gtest/gtest.h>

#include "config/constants.h"
#include "store/conversation_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

using testing::TempAppData;

ImportedConversation chat_of(std::vector<std::string> texts) {
    ImportedConversation chat;
    chat.fields.title = "From elsewhere";
    chat.fields.character_id = "c-1";
    chat.created_at = "2024-07-04T15:01:00+00:00";
    chat.updated_at = "2024-07-04T15:09:00+00:00";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool user = i % 2 == 1;
        chat.messages.push_back({user ? "user" : "assistant", texts[i],
                                 user ? std::optional<std::string>("user") : std::nullopt,
                                 user ? std::optional<std::string>("Ann") : std::nullopt,
                                 "2024-07-04T15:0" + std::to_string(i) + ":00+00:00"});
    }
    return chat;
}

TEST(ConversationImport, StoresTheChatWithItsTimesOnceForEachSource) {
    TempAppData app;
    const ConversationStore store;
    const auto id =
        store.import_conversation(chat_of({"Hello.", "Lighthouse ahoy", "Welcome."}), "source-1");
    ASSERT_TRUE(id.has_value());
    const auto row = store.get_conversation(*id).value();
    EXPECT_EQ(row["created_at"], "2024-07-04T15:01:00+00:00");
    EXPECT_EQ(row["updated_at"], "2024-07-04T15:09:00+00:00");
    EXPECT_EQ(row["conversation_type"], "single");
    const auto messages = store.load_messages(*id);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1]["speaker_name"], "Ann");
    EXPECT_EQ(messages[2]["created_at"], "2024-07-04T15:02:00+00:00");
    EXPECT_EQ(messages[2]["sort_order"], 3);
    // The word index keeps up with messages stored in bulk.
    ASSERT_EQ(store.search_messages("lighthouse").size(), 1u);
    EXPECT_EQ(store.imported_target("source-1"), *id);

    // The same source again adds nothing, also while its conversation is in the trash.
    EXPECT_FALSE(store.import_conversation(chat_of({"Again"}), "source-1").has_value());
    ASSERT_TRUE(store.trash_conversation(*id));
    EXPECT_FALSE(store.import_conversation(chat_of({"Again"}), "source-1").has_value());
    EXPECT_EQ(store.list_trash().size(), 1u);
    EXPECT_TRUE(store.list_conversations().empty());
    // Deleted for good, the source may come in again.
    store.delete_conversation(*id);
    const auto again = store.import_conversation(chat_of({"Again"}), "source-1");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(store.imported_target("source-1"), *again);

    store.remember_import("card-1", "character", "char-9");
    EXPECT_EQ(store.imported_target("card-1"), "char-9");
    EXPECT_FALSE(store.imported_target("card-2").has_value());
}

TEST(ConversationImport, AnOlderDatabaseTakesImportsAndKeepsItsRows) {
    TempAppData app;
    testing::write_schema_v1_database(config::data_locations().DB_PATH);
    const ConversationStore store;
    ASSERT_EQ(store.list_conversations().size(), 2u);
    const auto id = store.import_conversation(chat_of({"Hello."}), "source-1");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(store.list_conversations().size(), 3u);
    // Message ids go on from the old ones.
    EXPECT_EQ(store.load_messages(*id)[0]["id"], 4);
}

}  // namespace
}  // namespace quellor::store
