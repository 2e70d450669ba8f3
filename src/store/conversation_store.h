#pragma once

#include <cstdint>
#include <filesystem>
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

// Every conversation and its messages in one SQLite file. Each operation opens its own
// connection and runs in one transaction, so any thread may call it; SQLite's file locks
// serialise concurrent writers. Commits are durable (write-ahead log, synchronous writes).
// Errors throw DatabaseError and leave no partial change.
class ConversationStore {
  public:
    // Creates the folder and creates or upgrades the schema.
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

    const std::filesystem::path& db_path() const { return db_path_; }

  private:
    void create_or_upgrade_schema() const;

    std::filesystem::path db_path_;
    // An idle connection held for the store's lifetime. It runs no statements; it only keeps
    // the write-ahead log's index open, so each operation's own connection neither rebuilds it
    // nor checkpoints on close. Closed (and the log folded in) with the last store.
    std::shared_ptr<const SqliteConnection> log_keeper_;
};

}  // namespace quellor::store
