#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/json_format.h"

namespace quellor::store {

class SqliteConnection;

// A conversation row as a mapping named by column (plus the parsed snapshots from
// get_conversation), and one message row.
using ConversationRecord = config::Json;
using MessageRecord = config::Json;

// The fields of a new conversation; absent fields are stored as null.
struct NewConversation {
    std::string title = "New Chat";
    std::optional<std::string> model_id = std::nullopt;
    std::optional<std::string> character_id = std::nullopt;
    std::optional<std::string> scenario_id = std::nullopt;
    std::optional<std::string> persona_id = std::nullopt;
    config::Json persona_snapshot = nullptr;  // stored only when it is an object
    std::string conversation_type = "single";
    config::Json group_snapshot = nullptr;  // stored only when it is an object
};

// A message brought from another app, with its own time.
struct ImportedMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    std::optional<std::string> speaker_id = std::nullopt;
    std::optional<std::string> speaker_name = std::nullopt;
    std::string created_at;
};

// A conversation brought from another app: its fields, times and messages in order.
struct ImportedConversation {
    NewConversation fields;
    std::string created_at;
    std::string updated_at;
    std::vector<ImportedMessage> messages;
};

// Where a search hit's excerpt marks a matched word: the word sits between these.
inline constexpr char SEARCH_MARK_START = '\x02';
inline constexpr char SEARCH_MARK_END = '\x03';

// One message that matched a search, newest first.
struct SearchHit {
    std::string conversation_id;
    std::string title;  // the conversation's
    std::int64_t message_id = 0;
    std::int64_t sort_order = 0;
    std::string role;
    std::string snippet;  // a short excerpt; matched words between the marks above
};

// Every conversation and its messages in one SQLite file. Each operation opens its own
// connection and runs in one transaction, so any thread may call it; SQLite's file locks
// serialise concurrent writers. Commits are durable (write-ahead log, synchronous writes).
// Errors throw DatabaseError and leave no partial change.
class ConversationStore {
  public:
    // Creates the folder and creates or upgrades the schema. Throws UnwritableError when the
    // folder or the file cannot be written.
    ConversationStore();
    explicit ConversationStore(std::filesystem::path db_path);

    std::string create_conversation(const NewConversation& fields = {}) const;
    std::vector<ConversationRecord> list_conversations() const;
    std::optional<ConversationRecord> get_conversation(const std::string& conversation_id) const;

    std::vector<MessageRecord> load_messages(const std::string& conversation_id) const;
    MessageRecord append_message(
        const std::string& conversation_id, const std::string& role, const std::string& content,
        const std::optional<std::string>& speaker_id = std::nullopt,
        const std::optional<std::string>& speaker_name = std::nullopt) const;
    std::optional<MessageRecord> get_message(const std::string& conversation_id,
                                             std::int64_t message_id) const;
    // How many messages the conversation holds, and its newest one (none when empty).
    std::int64_t count_messages(const std::string& conversation_id) const;
    std::optional<MessageRecord> latest_message(const std::string& conversation_id) const;
    std::int64_t count_messages_from(const std::string& conversation_id, std::int64_t message_id,
                                     bool inclusive = true) const;
    std::int64_t delete_messages_from(const std::string& conversation_id, std::int64_t message_id,
                                      bool inclusive = true) const;
    // Throws StoreError "Message content cannot be empty." for blank content.
    std::optional<MessageRecord> update_message_and_truncate_after(
        const std::string& conversation_id, std::int64_t message_id,
        const std::string& content) const;

    void rename_conversation(const std::string& conversation_id,
                             const std::optional<std::string>& title) const;
    void set_model(const std::string& conversation_id,
                   const std::optional<std::string>& model_id) const;
    void delete_conversation(const std::string& conversation_id) const;

    // Finds messages holding every word of `query` (the last word also as a prefix), in
    // conversations not in the trash, newest first. Words are matched as plain text: quotes,
    // operators and punctuation in the query are never search syntax.
    std::vector<SearchHit> search_messages(const std::string& query, std::size_t limit = 50) const;
    // The full-text expression for a user's query: each word quoted; empty when no word is
    // left (nothing to search for).
    static std::string search_expression(const std::string& query);

    // The trash: a trashed conversation keeps its rows but is out of the list, search and
    // get_conversation until restored or purged. Trashing and restoring return false for an unknown
    // id or when there is nothing to do.
    bool trash_conversation(const std::string& conversation_id) const;
    bool restore_conversation(const std::string& conversation_id) const;
    // Trashed conversations (the eleven columns plus `deleted_at`), most recently trashed first.
    std::vector<ConversationRecord> list_trash() const;
    // Deletes for good every trashed conversation `expired` picks (given its id and
    // `deleted_at`); returns how many.
    std::size_t purge_trash(
        const std::function<bool(const std::string& id, const std::string& deleted_at)>& expired)
        const;

    // Imports from other apps remember each source file by a key (a digest of its content), so
    // importing it again adds nothing twice. Stores the conversation, its messages and the key
    // in one transaction and returns the new id; none when a conversation from that source
    // still exists (in the list or the trash), and then nothing changes.
    std::optional<std::string> import_conversation(const ImportedConversation& conversation,
                                                   const std::string& source_key) const;
    // What a source became (a character id, say), as remembered by remember_import; none
    // when it was never imported.
    std::optional<std::string> imported_target(const std::string& source_key) const;
    void remember_import(const std::string& source_key, const std::string& kind,
                         const std::string& target_id) const;

    const std::filesystem::path& db_path() const { return db_path_; }

  private:
    struct OpenedDatabase;
    void create_or_upgrade_schema() const;
    // A connection for one operation; throws DatabaseReplacedError once the file at `db_path_`
    // is no longer the one the store opened.
    SqliteConnection connect() const;
    // Conversations read by "SELECT <columns>" + `tail` in one read transaction.
    std::vector<ConversationRecord> select_conversations(const std::string& tail) const;

    std::filesystem::path db_path_;
    std::shared_ptr<OpenedDatabase> opened_;
};

}  // namespace quellor::store
