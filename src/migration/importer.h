#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

// Bringing characters and chats from another app: SillyTavern's user data folder (its
// `characters` and `chats` folders), single character files and single chat files. Importing
// the same files again adds nothing twice. Disk and database work: call from a worker thread.
namespace quellor::migration {

enum class ItemKind { Character, Chat, Folder };

// What became of one file (or of a folder that could not be read).
struct ImportItem {
    ItemKind kind = ItemKind::Character;
    std::filesystem::path source;
    bool ok = false;
    bool already_imported = false;  // found from an earlier import; nothing added
    bool in_trash = false;          // of a chat already imported: its conversation is trashed
    bool empty = false;             // a chat without a message to import; nothing added
    std::string name;               // the character's name (of a chat: its character's)
    std::size_t messages = 0;       // of a chat
    std::size_t hidden_lines = 0;   // of a chat: hidden and system lines left out
    std::string target_id;          // the character or conversation it became (or is)
    std::string error;              // why it failed, for the user

    // The line shown for it: "Imported character Seraphina (…)", "Failed: …".
    std::string line() const;
};

struct ImportReport {
    std::vector<ImportItem> items;

    bool any_failed() const;
    std::size_t count(ItemKind kind, bool already_imported) const;
    // The conversations of chats already imported that are in the Trash.
    std::vector<std::string> trashed_conversations() const;
    // "Imported 2 characters and 3 chats (40 messages); 1 already imported; 0 failed.", with
    // " (1 in the Trash)" after the already imported and "; 1 empty chat left out" before the
    // failures when there are such.
    std::string summary() const;
};

// Called after each item with how many are done out of how many.
using ImportProgress =
    std::function<void(std::size_t done, std::size_t total, const ImportItem& item)>;

// Removes the temporary folders of imports that a killed run left in `temp_folder`: only this
// user's "quellor-import-*" folders unchanged for hours, never one a running import (of this
// or another copy of the app) is using. Returns how many went; failures are skipped. Every
// import run starts with it.
std::size_t remove_stale_import_folders(const std::filesystem::path& temp_folder);

// Whether a folder is a SillyTavern user data folder (it holds `characters` or `chats`).
bool is_sillytavern_folder(const std::filesystem::path& folder);

class Importer {
  public:
    Importer(const store::CharacterStore& characters, const store::ConversationStore& conversations,
             const store::PersonaStore& personas);

    // Imports every path: SillyTavern folders, `.jsonl` chats and character files (packages
    // and cards). Characters come first, so chats find the characters of the same run. Never
    // throws; a file that fails is reported and the rest still import.
    ImportReport import_paths(const std::vector<std::filesystem::path>& paths,
                              const ImportProgress& progress = {}) const;

  private:
    const store::CharacterStore& characters_;
    const store::ConversationStore& conversations_;
    const store::PersonaStore& personas_;
};

// The formats a conversation is exported in.
enum class ChatExportFormat { SillyTavern, Markdown };

// ".jsonl" or ".md".
std::string_view chat_export_extension(ChatExportFormat format);
// A file name to suggest: the title made safe for a file name, plus the extension.
std::string suggested_chat_file_name(const store::ConversationRecord& conversation,
                                     ChatExportFormat format);
// Writes the conversation (atomically) and returns the path written, the format's extension
// appended when the destination lacks it. Throws store::StoreError ("Conversation not
// found.") or config::FileError.
std::filesystem::path export_conversation(const store::ConversationStore& conversations,
                                          const store::CharacterStore& characters,
                                          const std::string& conversation_id,
                                          ChatExportFormat format,
                                          const std::filesystem::path& destination);

}  // namespace quellor::migration
