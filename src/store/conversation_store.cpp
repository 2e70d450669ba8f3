/*
 * Keeps conversations and their messages in one SQLite file, together with a word index, a trash
 * list and a record of imported sources. The constructor checks that the place can be written,
 * brings the schema up to date and notes the identity of the file. After that, each operation that
 * needs the database opens its own connection through connect() and works inside one transaction;
 * a return or throw before commit() leaves its changes uncommitted. Messages are ordered by
 * sort_order within their conversation, and cutting a chat short means deleting from one such
 * position onward. Trashing only adds a row to conversation_trash, so the messages stay until
 * delete_rows removes them.
 */
#include "store/conversation_store.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <sqlite3.h>

#include "config/clock.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "config/text.h"
#include "config/uuid.h"
#include "store/file_identity.h"
#include "store/file_reads.h"
#include "store/sqlite_db.h"
#include "store/store_error.h"
#include "store/write_check.h"

namespace quellor::store {

namespace fs = std::filesystem;
using config::Json;
using Mode = SqliteTransaction::Mode;

namespace {
// Shared by the queries that return conversations, which append the rest of the statement right
// after it. The names are unqualified, so a table joined to it must not have columns of the same
// names.
constexpr const char* kConversationColumns =
    "id, title, model_id, character_id, scenario_id, persona_id, persona_json, "
    "conversation_type, group_json, created_at, updated_at";

// Applied in rename_conversation only; creating and importing store the title as given.
constexpr std::size_t kMaxTitleChars = 80;

// Turns a snapshot into the text kept in persona_json or group_json. Anything but an object gives
// no text, and parse_snapshot does the reverse when a conversation is read.
std::optional<std::string> snapshot_text(const Json& snapshot) {
    if (!snapshot.is_object()) {
        return std::nullopt;
    }
    return config::dump_snapshot_json(snapshot);
}

// A stored snapshot text as an object; none (null) when missing, broken or not an object.
Json parse_snapshot(const Json& text) {
    if (!text.is_string()) {
        return nullptr;
    }
    Json parsed = config::parse_json_or_discarded(text.get<std::string>());
    // Valid JSON of another kind, such as an array, is dropped too, so callers meet either an
    // object or null.
    return parsed.is_object() ? parsed : Json(nullptr);
}

std::vector<std::string> column_names(SqliteConnection& db, const char* table) {
    SqliteStatement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    std::vector<std::string> names;
    while (info.step()) {
        names.push_back(info.column_text(1).value_or(""));
    }
    return names;
}

// Upgrades an existing table. SQLite has no "add column if not exists", so the present names are
// compared first. A wanted column that is NOT NULL needs a default, as conversation_type has,
// because SQLite refuses to add it otherwise.
void add_missing_columns(SqliteConnection& db, const char* table,
                         std::initializer_list<std::pair<const char*, const char*>> wanted) {
    const auto existing = column_names(db, table);
    for (const auto& [name, type] : wanted) {
        if (std::find(existing.begin(), existing.end(), name) == existing.end()) {
            const std::string sql =
                std::string("ALTER TABLE ") + table + " ADD COLUMN " + name + " " + type;
            db.exec(sql.c_str());
        }
    }
}

// The message with both ids, or none.
std::optional<MessageRecord> find_message(SqliteConnection& db, const std::string& conversation_id,
                                          std::int64_t message_id) {
    // Both identifiers must match, so the number of a message in another chat finds nothing. The
    // row comes back keyed by column name, and callers take sort_order from it.
    SqliteStatement select(db,
                           "SELECT id, conversation_id, role, content, speaker_id, speaker_name, "
                           "created_at, sort_order FROM messages WHERE id = ? AND "
                           "conversation_id = ?");
    select.bind(1, message_id).bind(2, conversation_id);
    if (!select.step()) {
        return std::nullopt;
    }
    return select.row();
}

// Moves the conversation up in list_conversations, which sorts by updated_at. It runs in the
// caller's transaction, so the new time is committed together with the change that caused it.
void touch(SqliteConnection& db, const std::string& conversation_id, const std::string& at) {
    SqliteStatement update(db, "UPDATE conversations SET updated_at = ? WHERE id = ?");
    update.bind(1, at).bind(2, conversation_id).run();
}

// Counts the messages from a position onward. With positions 1 to 5 and sort_order 3, inclusive
// gives 3 and exclusive gives 2. The conditions have to stay the same as in delete_from, since the
// count is reported as the number deleted.
std::int64_t count_from(SqliteConnection& db, const std::string& conversation_id,
                        std::int64_t sort_order, bool inclusive) {
    SqliteStatement count(db, inclusive ? "SELECT COUNT(*) FROM messages WHERE "
                                          "conversation_id = ? AND sort_order >= ?"
                                        : "SELECT COUNT(*) FROM messages WHERE "
                                          "conversation_id = ? AND sort_order > ?");
    count.bind(1, conversation_id).bind(2, sort_order);
    return count.step() ? count.column_int(0) : 0;
}

// Looks in SQLite's own schema table, so it finds triggers as well as tables, depending on `type`.
bool table_exists(SqliteConnection& db, const char* type, const char* name) {
    SqliteStatement select(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
    select.bind(1, std::string_view(type)).bind(2, std::string_view(name));
    return select.step();
}

// The word index over message texts. It holds no text of its own (it reads `messages`), and
// triggers keep it in step with every insert, edit and delete, whoever makes them. A database
// from before the index gets it built here, once.
void ensure_search_index(SqliteConnection& db) {
    // The table and its three triggers count as one unit. If one is absent, changes may have
    // passed the index by, so everything below runs again, including the rebuild.
    const bool complete = table_exists(db, "table", "messages_fts") &&
                          table_exists(db, "trigger", "messages_fts_insert") &&
                          table_exists(db, "trigger", "messages_fts_delete") &&
                          table_exists(db, "trigger", "messages_fts_update");
    if (complete) {
        return;
    }
    // The triggers are dropped first because they are created below without IF NOT EXISTS, which
    // would fail for one that is still there.
    db.exec("DROP TRIGGER IF EXISTS messages_fts_insert");
    db.exec("DROP TRIGGER IF EXISTS messages_fts_delete");
    db.exec("DROP TRIGGER IF EXISTS messages_fts_update");
    // content_rowid ties each index row to messages.id, which search_messages joins on. The
    // tokenizer ignores case and accents, so "cafe" also finds "Café".
    db.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(content, "
        "content='messages', content_rowid='id', tokenize='unicode61 remove_diacritics 2')");
    db.exec(
        "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN "
        "INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END");
    // The index keeps no copy of the text, so removing an entry means telling FTS5 the old text
    // through its 'delete' command. A different text would leave the index out of step with the
    // messages.
    db.exec(
        "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN "
        "INSERT INTO messages_fts(messages_fts, rowid, content) "
        "VALUES ('delete', old.id, old.content); END");
    // An edit is a removal of the old text followed by an insert of the new one. Updates that
    // leave `content` out do not fire it.
    db.exec(
        "CREATE TRIGGER messages_fts_update AFTER UPDATE OF content ON messages BEGIN "
        "INSERT INTO messages_fts(messages_fts, rowid, content) "
        "VALUES ('delete', old.id, old.content); "
        "INSERT INTO messages_fts(rowid, content) VALUES (new.id, new.content); END");
    // The triggers cover only changes from now on, so rows already in `messages` are indexed here
    // by reading the whole table.
    db.exec("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
}

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters and count as word content, so a
// query in a non-Latin script is not taken for punctuation. The unsigned parameter matters because
// std::isalnum is undefined for negative values.
bool is_word_byte(unsigned char c) {
    return c >= 0x80 || (std::isalnum(c) != 0);
}

// Removes a conversation for good, within the caller's transaction. Messages go first because they
// reference the conversation by foreign key, and their delete trigger clears the word index. The
// row in imported_sources stays; import_conversation allows for that by checking that the target
// still exists.
void delete_rows(SqliteConnection& db, const std::string& conversation_id) {
    SqliteStatement messages(db, "DELETE FROM messages WHERE conversation_id = ?");
    messages.bind(1, conversation_id).run();
    SqliteStatement conversation(db, "DELETE FROM conversations WHERE id = ?");
    conversation.bind(1, conversation_id).run();
    SqliteStatement trash(db, "DELETE FROM conversation_trash WHERE conversation_id = ?");
    trash.bind(1, conversation_id).run();
}

// Takes both times as parameters so that an import can keep its original ones, while
// create_conversation passes the current time twice.
void insert_conversation(SqliteConnection& db, const std::string& id, const NewConversation& fields,
                         const std::string& created_at, const std::string& updated_at) {
    SqliteStatement insert(db,
                           "INSERT INTO conversations (id, title, model_id, character_id, "
                           "scenario_id, persona_id, persona_json, conversation_type, group_json, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The empty type is replaced here because the statement names the column, so the default in
    // the schema never applies to it.
    insert.bind(1, id)
        .bind(2, fields.title)
        .bind(3, fields.model_id)
        .bind(4, fields.character_id)
        .bind(5, fields.scenario_id)
        .bind(6, fields.persona_id)
        .bind(7, snapshot_text(fields.persona_snapshot))
        .bind(8,
              fields.conversation_type.empty() ? std::string("single") : fields.conversation_type)
        .bind(9, snapshot_text(fields.group_snapshot))
        .bind(10, created_at)
        .bind(11, updated_at)
        .run();
}

// The order of the columns is the order of the bind calls in insert_message. The identifier is
// left out so that SQLite assigns it.
constexpr const char* kInsertMessage =
    "INSERT INTO messages (conversation_id, role, content, speaker_id, speaker_name, created_at, "
    "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)";

// Runs `insert` (prepared from kInsertMessage) for one message; the statement stays ready for
// the next one.
void insert_message(SqliteStatement& insert, const std::string& conversation_id,
                    const std::string& role, const std::string& content,
                    const std::optional<std::string>& speaker_id,
                    const std::optional<std::string>& speaker_name, const std::string& created_at,
                    std::int64_t sort_order) {
    // SQLite refuses new values on a statement that has run and was not reset, so this comes
    // before the binds. On the first use it has no effect.
    insert.reset();
    insert.bind(1, conversation_id)
        .bind(2, role)
        .bind(3, content)
        .bind(4, speaker_id)
        .bind(5, speaker_name)
        .bind(6, created_at)
        .bind(7, sort_order)
        .run();
}

// The deleting twin of count_from, with the same two conditions. Exclusive keeps the message at
// sort_order itself.
void delete_from(SqliteConnection& db, const std::string& conversation_id, std::int64_t sort_order,
                 bool inclusive) {
    SqliteStatement del(db, inclusive ? "DELETE FROM messages WHERE conversation_id = ? AND "
                                        "sort_order >= ?"
                                      : "DELETE FROM messages WHERE conversation_id = ? AND "
                                        "sort_order > ?");
    del.bind(1, conversation_id).bind(2, sort_order).run();
}
}  // namespace

ConversationStore::ConversationStore() : ConversationStore(config::data_locations().DB_PATH) {}

ConversationStore::ConversationStore(fs::path db_path) : db_path_(std::move(db_path)) {
    std::error_code ec;
    fs::create_directories(db_path_.parent_path(), ec);
    if (ec) {
        throw DatabaseError("Could not create the folder " +
                            config::path_text(db_path_.parent_path()) + ": " + ec.message());
    }
    // SQLite writes its journal beside the file: a folder that cannot take one would only fail
    // later, at the first change.
    check_folder_writable(db_path_.parent_path());
    // SQLite opens a file it may not change for reading only, and then fails at every change.
    if (opens_read_only(db_path_)) {
        throw UnwritableError("Quellor cannot write to its conversation database " +
                                  config::path_text(db_path_) + ": the file is read-only.",
                              db_path_);
    }
    // Has to come before file_identity: on a first run this step creates the file whose identity
    // is read next and then passed to each later connection.
    create_or_upgrade_schema();
    const auto identity = file_identity(db_path_);
    // Held by shared pointer, so copies of the store use the same idle connection and the same
    // once_flag, which could not be copied itself.
    opened_ = std::make_shared<OpenedDatabase>(db_path_, identity);
}

// The file the store opened, and an idle connection on it held for the store's lifetime. The
// connection runs no statements of its own; it only keeps the write-ahead log's index open, so
// each operation's own connection neither rebuilds it nor checkpoints on close. Closed (and the
// log folded in) with the last store.
struct ConversationStore::OpenedDatabase {
    OpenedDatabase(const fs::path& path, const std::optional<FileIdentity>& opened)
        : identity(opened), log_keeper(path, opened) {}
    std::optional<FileIdentity> identity;
    SqliteConnection log_keeper;
    // Later operations meet the replaced file again, and this keeps the checkpoint in connect()
    // from being run each time.
    std::once_flag log_folded;
};

// Opens a fresh connection for one operation. The recorded identity goes along, so another file
// found under the same path is reported as DatabaseReplacedError instead of being used.
SqliteConnection ConversationStore::connect() const {
    try {
        return SqliteConnection(db_path_, opened_->identity);
    } catch (const DatabaseReplacedError&) {
        // The log beside the file still belongs to the old one: fold it into the old file now
        // (the keeper still has that one open), so the new file never takes it in, even if
        // this run ends without closing.
        std::call_once(opened_->log_folded,
                       [this] { opened_->log_keeper.try_exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
        // Folding in the log only settles the old file; the operation itself still fails for its
        // caller.
        throw;
    }
}

// Runs on each start and has to suit both a new file and an old one: tables are created if absent,
// then missing columns are added, then the index is checked. Nothing here removes stored rows.
void ConversationStore::create_or_upgrade_schema() const {
    // Opened without an identity, since none has been recorded yet.
    SqliteConnection db(db_path_);
    // A write-ahead log needs one sync per commit instead of four. Where the file system
    // cannot share its index (some network drives) the database keeps its rollback journal.
    db.try_exec("PRAGMA journal_mode = WAL");
    // Begins only after the journal mode is set, because SQLite cannot switch to a write-ahead log
    // inside a transaction. The remaining steps share this one, so an upgrade that breaks off
    // leaves the earlier schema whole.
    SqliteTransaction tx(db, Mode::write);
    // Times are stored and sorted as text, so ordering by date relies on a common format in which
    // text order is time order.
    db.exec(
        "CREATE TABLE IF NOT EXISTS conversations ("
        " id TEXT PRIMARY KEY,"
        " title TEXT NOT NULL,"
        " model_id TEXT,"
        " character_id TEXT,"
        " scenario_id TEXT,"
        " persona_id TEXT,"
        " persona_json TEXT,"
        " conversation_type TEXT NOT NULL DEFAULT 'single',"
        " group_json TEXT,"
        " created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL)");
    // AUTOINCREMENT keeps a message identifier from being used again, even after the message is
    // deleted. Positions are reused: once the last messages of a chat are cut off, the next one
    // appended takes the first freed sort_order but gets a new id.
    db.exec(
        "CREATE TABLE IF NOT EXISTS messages ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " conversation_id TEXT NOT NULL,"
        " role TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " speaker_id TEXT,"
        " speaker_name TEXT,"
        " created_at TEXT NOT NULL,"
        " sort_order INTEGER NOT NULL,"
        " FOREIGN KEY (conversation_id) REFERENCES conversations(id))");
    // Serves the lookups by conversation together with sort_order: loading in order, finding the
    // highest position, and counting or deleting from a position.
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_messages_conversation "
        "ON messages(conversation_id, sort_order)");
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns that an older file
    // lacks are added here. A new column therefore belongs in both places.
    add_missing_columns(db, "conversations",
                        {{"character_id", "TEXT"},
                         {"scenario_id", "TEXT"},
                         {"persona_id", "TEXT"},
                         {"persona_json", "TEXT"},
                         {"conversation_type", "TEXT NOT NULL DEFAULT 'single'"},
                         {"group_json", "TEXT"}});
    // These allow NULL, which is what rows written before the columns existed will hold.
    add_missing_columns(db, "messages", {{"speaker_id", "TEXT"}, {"speaker_name", "TEXT"}});
    // Trashed conversations are listed beside the table, which keeps its columns.
    db.exec(
        "CREATE TABLE IF NOT EXISTS conversation_trash ("
        " conversation_id TEXT PRIMARY KEY,"
        " deleted_at TEXT NOT NULL)");
    // Where each imported file went, so a repeated import adds nothing twice.
    db.exec(
        "CREATE TABLE IF NOT EXISTS imported_sources ("
        " source_key TEXT PRIMARY KEY,"
        " kind TEXT NOT NULL,"
        " target_id TEXT NOT NULL,"
        " imported_at TEXT NOT NULL)");
    // Comes after the tables because its triggers and its rebuild refer to `messages`.
    ensure_search_index(db);
    tx.commit();
}

// Both times start out equal. The identifier is made here rather than by the database and is
// returned only once the row is committed.
std::string ConversationStore::create_conversation(const NewConversation& fields) const {
    const std::string id = config::uuid4();
    const std::string now = config::utc_now_text();
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    insert_conversation(db, id, fields, now, now);
    tx.commit();
    return id;
}

// Leaves out trashed conversations and puts the most recently changed first. On equal times the
// later inserted row comes first, so the order does not waver.
std::vector<ConversationRecord> ConversationStore::list_conversations() const {
    return select_conversations(
        " FROM conversations WHERE id NOT IN "
        "(SELECT conversation_id FROM conversation_trash) "
        "ORDER BY updated_at DESC, rowid DESC");
}

// Runs the shared column list followed by `tail`, which starts directly after the last column:
// either with " FROM" or with a comma and more columns. It is pasted in as SQL, so it must be text
// from the code and never user input. The snapshots remain raw text here; only get_conversation
// parses them.
std::vector<ConversationRecord> ConversationStore::select_conversations(
    const std::string& tail) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    SqliteStatement select(db, (std::string("SELECT ") + kConversationColumns + tail).c_str());
    std::vector<ConversationRecord> out;
    while (select.step()) {
        out.push_back(select.row());
    }
    tx.commit();
    return out;
}

// A trashed conversation is reported as absent, the same as an unknown identifier.
std::optional<ConversationRecord> ConversationStore::get_conversation(
    const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    SqliteStatement select(db, (std::string("SELECT ") + kConversationColumns +
                                " FROM conversations WHERE id = ? AND id NOT IN "
                                "(SELECT conversation_id FROM conversation_trash)")
                                   .c_str());
    select.bind(1, conversation_id);
    if (!select.step()) {
        return std::nullopt;
    }
    ConversationRecord record = select.row();
    tx.commit();
    // The parsed forms are added beside the raw text columns, which stay in the record. Broken
    // snapshot text gives null here and does not fail the read.
    record["persona_snapshot"] = parse_snapshot(record["persona_json"]);
    record["group_snapshot"] = parse_snapshot(record["group_json"]);
    return record;
}

// Returns the whole chat in reading order. An unknown identifier gives an empty list, and the
// trash is not consulted, so the messages of a trashed conversation can still be read.
std::vector<MessageRecord> ConversationStore::load_messages(
    const std::string& conversation_id) const {
    note_file_read(db_path_);
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    // `id` settles the order if two messages share a position. The rows carry no conversation_id,
    // unlike those from get_message.
    SqliteStatement select(db,
                           "SELECT id, role, content, speaker_id, speaker_name, created_at, "
                           "sort_order FROM messages WHERE conversation_id = ? "
                           "ORDER BY sort_order, id");
    select.bind(1, conversation_id);
    std::vector<MessageRecord> out;
    while (select.step()) {
        out.push_back(select.row());
    }
    tx.commit();
    return out;
}

// Adds a message at the end of a chat and returns it as stored, without reading it back. The
// position, the insert and the new updated_at share one write transaction, so another writer
// cannot slip in between and take the same position.
MessageRecord ConversationStore::append_message(
    const std::string& conversation_id, const std::string& role, const std::string& content,
    const std::optional<std::string>& speaker_id,
    const std::optional<std::string>& speaker_name) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    std::int64_t position = 1;
    {
        // With a highest position of 7 the new message gets 8. The inner block ends this statement
        // before the insert is prepared.
        SqliteStatement highest(db,
                                "SELECT MAX(sort_order) FROM messages WHERE conversation_id = ?");
        highest.bind(1, conversation_id);
        if (highest.step()) {
            position = highest.column_int(0) + 1;  // NULL reads as 0 for an empty chat
        }
    }
    const std::string now = config::utc_now_text();
    SqliteStatement insert(db, kInsertMessage);
    insert_message(insert, conversation_id, role, content, speaker_id, speaker_name, now, position);
    // Has to be read before another insert on this connection replaces it; touch() only updates.
    const std::int64_t id = db.last_insert_rowid();
    touch(db, conversation_id, now);
    tx.commit();

    // Built with the same keys in the same order as find_message selects them, so a new message
    // looks like one that was read. A column added to one needs adding to the other.
    MessageRecord message = Json::object();
    message["id"] = id;
    message["conversation_id"] = conversation_id;
    message["role"] = role;
    message["content"] = content;
    message["speaker_id"] = speaker_id ? Json(*speaker_id) : Json(nullptr);
    message["speaker_name"] = speaker_name ? Json(*speaker_name) : Json(nullptr);
    message["created_at"] = now;
    message["sort_order"] = position;
    return message;
}

std::optional<MessageRecord> ConversationStore::get_message(const std::string& conversation_id,
                                                            std::int64_t message_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    auto message = find_message(db, conversation_id, message_id);
    tx.commit();
    return message;
}

// Counts by conversation identifier alone, so a trashed chat still has its count and an unknown
// one gives 0.
std::int64_t ConversationStore::count_messages(const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    SqliteStatement count(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = ?");
    count.bind(1, conversation_id);
    const std::int64_t total = count.step() ? count.column_int(0) : 0;
    tx.commit();
    return total;
}

// Uses the exact reverse of the order in load_messages, including the tie on `id`, so this is the
// element that would come last there.
std::optional<MessageRecord> ConversationStore::latest_message(
    const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    SqliteStatement select(db,
                           "SELECT id, role, content, speaker_id, speaker_name, created_at, "
                           "sort_order FROM messages WHERE conversation_id = ? "
                           "ORDER BY sort_order DESC, id DESC LIMIT 1");
    select.bind(1, conversation_id);
    std::optional<MessageRecord> latest;
    if (select.step()) {
        latest = select.row();
    }
    tx.commit();
    return latest;
}

// Tells beforehand how many messages delete_messages_from would remove with the same arguments,
// since both use count_from. A message that is not in this conversation gives 0.
std::int64_t ConversationStore::count_messages_from(const std::string& conversation_id,
                                                    std::int64_t message_id, bool inclusive) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    const auto message = find_message(db, conversation_id, message_id);
    const std::int64_t count =
        message ? count_from(db, conversation_id, (*message)["sort_order"].get<std::int64_t>(),
                             inclusive)
                : 0;
    tx.commit();
    return count;
}

// Cuts a chat from one message onward and returns how many messages went. With positions 1 to 5
// and the message at 3, inclusive leaves 1 and 2, while exclusive leaves 1 to 3.
std::int64_t ConversationStore::delete_messages_from(const std::string& conversation_id,
                                                     std::int64_t message_id,
                                                     bool inclusive) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    const auto message = find_message(db, conversation_id, message_id);
    if (!message) {
        // An unknown message changes nothing, not even updated_at.
        return 0;
    }
    const auto sort_order = (*message)["sort_order"].get<std::int64_t>();
    // Counted before the delete and in the same transaction, so the number is that of the rows
    // removed.
    const std::int64_t count = count_from(db, conversation_id, sort_order, inclusive);
    delete_from(db, conversation_id, sort_order, inclusive);
    touch(db, conversation_id, config::utc_now_text());
    tx.commit();
    return count;
}

// Replaces the text of one message and drops what follows it, as one change. Editing the message
// at position 3 of 5 leaves positions 1 to 3.
std::optional<MessageRecord> ConversationStore::update_message_and_truncate_after(
    const std::string& conversation_id, std::int64_t message_id, const std::string& content) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    auto message = find_message(db, conversation_id, message_id);
    if (!message) {
        // Looked up before the text is checked, so blank text for an unknown message returns none
        // rather than throwing.
        return std::nullopt;
    }
    const std::string text = config::trim(content);
    if (text.empty()) {
        throw StoreError("Message content cannot be empty.");
    }
    SqliteStatement update(db, "UPDATE messages SET content = ? WHERE id = ?");
    update.bind(1, text).bind(2, message_id).run();
    // `false` keeps the edited message itself and removes only later positions.
    delete_from(db, conversation_id, (*message)["sort_order"].get<std::int64_t>(), false);
    touch(db, conversation_id, config::utc_now_text());
    tx.commit();
    (*message)["content"] = text;
    // The record was read before the update, so its text had to be replaced by the trimmed one to
    // match the stored row.
    return message;
}

// No title, an empty one and one of only spaces all become "New Chat". Trimming comes before
// cutting, so leading spaces do not use up the length limit. An unknown identifier changes no row
// and is not reported.
void ConversationStore::rename_conversation(const std::string& conversation_id,
                                            const std::optional<std::string>& title) const {
    std::string text = config::utf8_prefix(config::trim(title.value_or("")), kMaxTitleChars);
    if (text.empty()) {
        text = "New Chat";
    }
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    SqliteStatement update(db, "UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?");
    update.bind(1, text).bind(2, config::utc_now_text()).bind(3, conversation_id).run();
    tx.commit();
}

// Also renews updated_at, so choosing a model moves the chat up in the list just as a new message
// does.
void ConversationStore::set_model(const std::string& conversation_id,
                                  const std::optional<std::string>& model_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    SqliteStatement update(db,
                           "UPDATE conversations SET model_id = ?, updated_at = ? WHERE id = ?");
    update.bind(1, model_id).bind(2, config::utc_now_text()).bind(3, conversation_id).run();
    tx.commit();
}

// Deletes at once and for good, whether or not the conversation is in the trash;
// trash_conversation is the step that can be undone.
void ConversationStore::delete_conversation(const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    delete_rows(db, conversation_id);
    tx.commit();
}

// Turns what the user typed into an FTS5 query. Each word is put in quotes, so OR, NOT, a colon or
// a minus sign is searched as text and not read as query syntax. Typing `red dra` gives `"red"
// "dra"*`, and with a space after it `"red" "dra"`.
std::string ConversationStore::search_expression(const std::string& query) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < query.size()) {
        // The casts are needed because std::isspace is undefined for negative values, which bytes
        // of UTF-8 text can be where char is signed.
        while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i])) != 0) {
            ++i;
        }
        const std::size_t start = i;
        while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i])) == 0) {
            ++i;
        }
        // After trailing spaces this is empty, and the test below drops it because no byte of it
        // qualifies.
        const std::string_view word(query.data() + start, i - start);
        // A word of only punctuation has nothing the index could hold.
        if (std::any_of(word.begin(), word.end(),
                        [](char c) { return is_word_byte(static_cast<unsigned char>(c)); })) {
            // Inside an FTS5 string a quote is written twice, so the word `"hi` becomes `"""hi"`.
            std::string quoted = "\"";
            for (const char c : word) {
                quoted += c;
                if (c == '"') {
                    quoted += '"';
                }
            }
            words.push_back(quoted + "\"");
        }
    }
    if (words.empty()) {
        return {};
    }
    // The word being typed also matches as the start of a longer word.
    const bool still_typing =
        !query.empty() && std::isspace(static_cast<unsigned char>(query.back())) == 0;
    if (still_typing) {
        // The star stands after the closing quote, where FTS5 reads it as a prefix mark; inside
        // the quotes it would be plain text.
        words.back() += '*';
    }
    std::string expression;
    for (const auto& word : words) {
        // Strings separated by a space are joined by an implied AND, so a message has to contain
        // all the words, in whatever order.
        expression += expression.empty() ? "" : " ";
        expression += word;
    }
    return expression;
}

// Searches message texts outside the trash and returns the latest messages first, by identifier
// and not by relevance. Title and position come with each hit, so no second query is needed to
// show it or find its place in the chat.
std::vector<SearchHit> ConversationStore::search_messages(const std::string& query,
                                                          std::size_t limit) const {
    const std::string expression = search_expression(query);
    // A query of only spaces or punctuation ends here, before a connection is opened.
    if (expression.empty() || limit == 0) {
        return {};
    }
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    // snippet() cuts about 16 tokens around the match out of column 0, puts an ellipsis where text
    // was left out and sets the two bound marks around the matched words. The joins supply what
    // the index does not hold.
    SqliteStatement select(
        db,
        "SELECT m.conversation_id, c.title, m.id, m.sort_order, m.role, "
        "snippet(messages_fts, 0, ?, ?, '\u2026', 16) "
        "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
        "JOIN conversations c ON c.id = m.conversation_id "
        "WHERE messages_fts MATCH ? AND NOT EXISTS "
        "(SELECT 1 FROM conversation_trash t WHERE t.conversation_id = m.conversation_id) "
        "ORDER BY messages_fts.rowid DESC LIMIT ?");
    select.bind(1, std::string(1, SEARCH_MARK_START))
        .bind(2, std::string(1, SEARCH_MARK_END))
        .bind(3, expression)
        .bind(4, static_cast<std::int64_t>(limit));
    std::vector<SearchHit> hits;
    while (select.step()) {
        SearchHit hit;
        // The indexes follow the select list above, so a column added in the middle shifts the
        // ones after it.
        hit.conversation_id = select.column_text(0).value_or("");
        hit.title = select.column_text(1).value_or("");
        hit.message_id = select.column_int(2);
        hit.sort_order = select.column_int(3);
        hit.role = select.column_text(4).value_or("");
        hit.snippet = select.column_text(5).value_or("");
        hits.push_back(std::move(hit));
    }
    tx.commit();
    return hits;
}

namespace {
// REPLACE lets a key that is already recorded point to a new target, as happens when a file is
// imported again after its conversation was deleted. It runs in the caller's transaction.
void upsert_import(SqliteConnection& db, const std::string& source_key, const std::string& kind,
                   const std::string& target_id) {
    SqliteStatement insert(db,
                           "INSERT OR REPLACE INTO imported_sources (source_key, kind, target_id, "
                           "imported_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, source_key)
        .bind(2, kind)
        .bind(3, target_id)
        .bind(4, config::utc_now_text())
        .run();
}
}  // namespace

// Stores an imported conversation with its own times and returns the new identifier, or none when
// this source is already here. The check, the rows and the source key share one transaction, so a
// failed import leaves no key that would block a second try.
std::optional<std::string> ConversationStore::import_conversation(
    const ImportedConversation& conversation, const std::string& source_key) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    {
        // A key whose conversation was deleted for good lets the file come in again.
        SqliteStatement existing(db,
                                 "SELECT 1 FROM imported_sources s JOIN conversations c "
                                 "ON c.id = s.target_id WHERE s.source_key = ?");
        existing.bind(1, source_key);
        if (existing.step()) {
            // A trashed conversation still has its row, so its file is refused as well until the
            // trash entry is purged.
            return std::nullopt;
        }
    }
    const std::string id = config::uuid4();
    insert_conversation(db, id, conversation.fields, conversation.created_at,
                        conversation.updated_at);
    // Prepared once and run again for each message.
    SqliteStatement insert(db, kInsertMessage);
    std::int64_t position = 0;
    for (const ImportedMessage& item : conversation.messages) {
        // Positions start at 1, as in append_message. Three imported messages get 1, 2 and 3, and
        // the next one appended gets 4. The order is that of the list, not of the times.
        insert_message(insert, id, item.role, item.content, item.speaker_id, item.speaker_name,
                       item.created_at, ++position);
    }
    upsert_import(db, source_key, "conversation", id);
    tx.commit();
    return id;
}

// Returns the recorded target without checking that it still exists, unlike import_conversation,
// because this table can also hold targets of other kinds.
std::optional<std::string> ConversationStore::imported_target(const std::string& source_key) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::read);
    SqliteStatement select(db, "SELECT target_id FROM imported_sources WHERE source_key = ?");
    select.bind(1, source_key);
    std::optional<std::string> target;
    if (select.step()) {
        target = select.column_text(0);
    }
    tx.commit();
    return target;
}

// Records a source whose target is stored by the caller. It is a transaction of its own, so it is
// not tied to the saving of that target, and a repeated key overwrites the earlier entry.
void ConversationStore::remember_import(const std::string& source_key, const std::string& kind,
                                        const std::string& target_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    upsert_import(db, source_key, kind, target_id);
    tx.commit();
}

// Marks a conversation as trashed and leaves its rows and updated_at alone. Selecting from
// `conversations` means an unknown identifier inserts nothing, and IGNORE keeps the first deletion
// time when it is trashed already. Both cases return false.
bool ConversationStore::trash_conversation(const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    SqliteStatement insert(db,
                           "INSERT OR IGNORE INTO conversation_trash (conversation_id, deleted_at) "
                           "SELECT id, ? FROM conversations WHERE id = ?");
    insert.bind(1, config::utc_now_text()).bind(2, conversation_id).run();
    // Gives the row count of the latest change on this connection, so it is read before another
    // statement can alter it.
    const bool trashed = sqlite3_changes(db.handle()) > 0;
    tx.commit();
    return trashed;
}

// Removing the mark is enough to bring the conversation back. Its updated_at was never changed, so
// it returns to its former place in the list. False means it was not in the trash.
bool ConversationStore::restore_conversation(const std::string& conversation_id) const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    SqliteStatement del(db, "DELETE FROM conversation_trash WHERE conversation_id = ?");
    del.bind(1, conversation_id).run();
    const bool restored = sqlite3_changes(db.handle()) > 0;
    tx.commit();
    return restored;
}

// The tail starts with a comma to add deleted_at as one more key to each record. The latest
// deletion comes first.
std::vector<ConversationRecord> ConversationStore::list_trash() const {
    // The trash table's column names differ from the conversation's, so none need qualifying.
    return select_conversations(
        ", deleted_at FROM conversation_trash JOIN conversations "
        "ON id = conversation_id ORDER BY deleted_at DESC, "
        "conversations.rowid DESC");
}

// Deletes for good the trashed conversations that `expired` picks and returns how many. The
// callback runs while the write transaction is open, so it should only decide and not change this
// database through the store: SQLite admits one writer at a time.
std::size_t ConversationStore::purge_trash(
    const std::function<bool(const std::string& id, const std::string& deleted_at)>& expired)
    const {
    SqliteConnection db = connect();
    SqliteTransaction tx(db, Mode::write);
    std::vector<std::string> ids;
    {
        // The identifiers are collected first and this statement ends with the block, so
        // delete_rows does not remove rows from a table that is still being read.
        SqliteStatement select(db, "SELECT conversation_id, deleted_at FROM conversation_trash");
        while (select.step()) {
            std::string id = select.column_text(0).value_or("");
            if (expired(id, select.column_text(1).value_or(""))) {
                ids.push_back(std::move(id));
            }
        }
    }
    for (const auto& id : ids) {
        delete_rows(db, id);
    }
    // One commit covers the whole list, so a failure partway leaves no conversation half deleted.
    tx.commit();
    return ids.size();
}

}  // namespace quellor::store
