#include "migration/importer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "chat/card_macros.h"
#include "chat/chat_state.h"
#include "chat/chat_setup.h"
#include "chat/group_snapshot.h"
#include "chat/record_text.h"
#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/path_text.h"
#include "config/text.h"
#include "migration/sillytavern_chat.h"
#include "store/character_files.h"
#include "store/file_reads.h"
#include "store/record_folders.h"
#include "store/store_error.h"

namespace quellor::migration {

namespace fs = std::filesystem;
using config::Json;

namespace {

constexpr std::size_t kMaxTitleChars = 80;
constexpr const char* kCharacterKeyPrefix = "character-file:sha256:";
constexpr const char* kChatKeyPrefix = "sillytavern-chat:sha256:";

std::string text_of(const Json& record, std::string_view key) {
    return store::record_folders::text_value(record, key);
}

// Why a file below an imported folder is left out.
constexpr const char* kLinkLeaves =
    "This is a link to a place outside the imported folder, so it is not read.";

// The largest file a character reader takes (a CHARX archive); a larger one is refused before
// its digest is taken.
constexpr std::uintmax_t kMaxCharacterFileBytes = 256ull * 1024 * 1024;
constexpr const char* kCharacterTooLarge =
    "The file is larger than any character file (over 256 MB).";

ImportItem failed_item(ItemKind kind, const fs::path& source, std::string error) {
    ImportItem item;
    item.kind = kind;
    item.source = source;
    item.error = std::move(error);
    return item;
}

// Where the import may read: inside the folder it was given. A link below it is followed only
// when it leads to a place inside.
class Boundary {
  public:
    explicit Boundary(const fs::path& folder) {
        std::error_code ec;
        root_ = fs::canonical(folder, ec);
    }
    // Whether the entry, or the place it links to, is inside the folder.
    bool holds(const fs::path& path) const {
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        if (ec || root_.empty()) {
            return false;
        }
        const fs::path relative = target.lexically_relative(root_);
        return !relative.empty() && *relative.begin() != "..";
    }

  private:
    fs::path root_;
};

// The entries of a folder that pass `wanted`, sorted by name; those that lead outside the
// boundary, or are no regular file where a file is wanted, go to `refused`. A folder that
// cannot be read gives none.
template <typename Wanted>
std::vector<fs::path> entries_in(const fs::path& folder, const Boundary& boundary, ItemKind kind,
                                 bool want_files, Wanted wanted, std::vector<ImportItem>& refused) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool is_folder = it->is_directory(type_ec);
        if (!wanted(it->path(), is_folder)) {
            continue;
        }
        if (it->is_symlink(type_ec) && !boundary.holds(it->path())) {
            refused.push_back(failed_item(kind, it->path(), kLinkLeaves));
        } else if (want_files && !it->is_regular_file(type_ec)) {
            refused.push_back(failed_item(kind, it->path(), store::NOT_A_REGULAR_FILE));
        } else {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The files of a folder with one of the extensions (folders so named are no files).
std::vector<fs::path> files_in(const fs::path& folder, const Boundary& boundary, ItemKind kind,
                               std::initializer_list<std::string_view> extensions,
                               std::vector<ImportItem>& refused) {
    return entries_in(
        folder, boundary, kind, true,
        [&](const fs::path& path, bool) {
            const std::string ext = config::lower_extension(path);
            return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
        },
        refused);
}

std::vector<fs::path> subfolders(const fs::path& folder, const Boundary& boundary,
                                 std::vector<ImportItem>& refused) {
    return entries_in(
        folder, boundary, ItemKind::Folder, false,
        [](const fs::path&, bool is_folder) { return is_folder; }, refused);
}

// Unpacked archives live in "quellor-import-*" temporary folders for the length of one file's
// import; one this old was left by a run that was killed.
constexpr std::string_view kImportFolderPrefix = "quellor-import-";
constexpr std::chrono::hours kStaleImportFolderAge{6};

// Whether the entry is a folder of this user's own (not a link), unchanged for that long.
bool is_stale_own_folder(const fs::directory_entry& entry, fs::file_time_type now) {
    std::error_code ec;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) {
        return false;
    }
#ifndef _WIN32
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) {
        return false;
    }
#endif
    const auto changed = entry.last_write_time(ec);
    return !ec && now - changed > kStaleImportFolderAge;
}

std::string failure_text(const std::exception& error) {
    return config::user_error_text(error, "The file could not be read.");
}

// A chat file and the name of the character folder it was found in (empty when given alone).
struct ChatTask {
    fs::path path;
    std::string folder_name;
};

struct Plan {
    std::vector<fs::path> characters;
    std::vector<ChatTask> chats;
    std::vector<ImportItem> refused;  // paths that are neither
};

// The user data folder itself, also when given the app's own folder or its `data` folder, which
// hold it as `data/default-user` and `default-user`.
fs::path user_data_folder(const fs::path& path) {
    for (const fs::path& candidate : {path / "data" / "default-user", path / "default-user"}) {
        if (is_sillytavern_folder(candidate)) {
            return candidate;
        }
    }
    return path;
}

Plan plan_for(const std::vector<fs::path>& paths) {
    Plan plan;
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            const fs::path folder = user_data_folder(path);
            if (!is_sillytavern_folder(folder)) {
                plan.refused.push_back(failed_item(
                    ItemKind::Folder, path,
                    "This folder is no SillyTavern data folder (it has no characters or chats "
                    "folder)."));
                continue;
            }
            const Boundary boundary(path);
            const fs::path characters = folder / "characters";
            const fs::path chat_folders = folder / "chats";
            for (const fs::path& inner : {characters, chat_folders}) {
                std::error_code exists_ec;
                if (fs::exists(inner, exists_ec) && !boundary.holds(inner)) {
                    plan.refused.push_back(failed_item(ItemKind::Folder, inner, kLinkLeaves));
                }
            }
            if (boundary.holds(characters)) {
                for (fs::path& card : files_in(characters, boundary, ItemKind::Character,
                                               {".png", ".json", ".charx"}, plan.refused)) {
                    plan.characters.push_back(std::move(card));
                }
            }
            if (boundary.holds(chat_folders)) {
                for (const fs::path& chats : subfolders(chat_folders, boundary, plan.refused)) {
                    for (fs::path& chat :
                         files_in(chats, boundary, ItemKind::Chat, {".jsonl"}, plan.refused)) {
                        plan.chats.push_back(
                            {std::move(chat), config::path_text(chats.filename())});
                    }
                }
            }
        } else if (config::lower_extension(path) == ".jsonl") {
            plan.chats.push_back({path, {}});
        } else {
            plan.characters.push_back(path);
        }
    }
    return plan;
}

// The run's view of the library: listed once, kept up to date with what the run adds.
class Library {
  public:
    explicit Library(const store::CharacterStore& store) : records_(store.list_characters()) {}

    const Json* find_id(const std::string& id) const {
        for (const Json& record : records_) {
            if (text_of(record, "id") == id) {
                return &record;
            }
        }
        return nullptr;
    }
    // The character of that name: exactly written, else ignoring case; the newest wins.
    const Json* find_name(const std::string& name) const {
        const std::string wanted = config::trim(name);
        if (wanted.empty()) {
            return nullptr;
        }
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if (config::trim(text_of(*it, "name")) == wanted) {
                return &*it;
            }
        }
        const std::string folded = config::unicode_casefold(wanted);
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if (config::unicode_casefold(config::trim(text_of(*it, "name"))) == folded) {
                return &*it;
            }
        }
        return nullptr;
    }
    const std::vector<Json>& records() const { return records_; }
    void add(Json record) { records_.push_back(std::move(record)); }

  private:
    std::vector<Json> records_;
};

// The trashed conversations, listed when first asked about.
class TrashView {
  public:
    explicit TrashView(const store::ConversationStore& conversations)
        : conversations_(conversations) {}
    bool holds(const std::string& conversation_id) {
        if (!ids_) {
            ids_.emplace();
            for (const Json& row : conversations_.list_trash()) {
                ids_->insert(text_of(row, "id"));
            }
        }
        return !conversation_id.empty() && ids_->contains(conversation_id);
    }

  private:
    const store::ConversationStore& conversations_;
    std::optional<std::set<std::string>> ids_;
};

// The persona a chat's user name stands for: the one persona of that name, or a snapshot of
// the name alone (no persona is created for it).
struct PersonaChoice {
    std::optional<std::string> id;
    Json snapshot = nullptr;
};

PersonaChoice persona_for(const store::PersonaStore& personas, const std::vector<Json>& listed,
                          const std::string& user_name) {
    PersonaChoice choice;
    if (user_name.empty()) {
        return choice;
    }
    const Json* match = nullptr;
    std::size_t matches = 0;
    for (const Json& persona : listed) {
        if (config::trim(text_of(persona, "name")) == user_name) {
            match = &persona;
            ++matches;
        }
    }
    if (matches == 1) {
        choice.id = text_of(*match, "id");
        choice.snapshot = personas.snapshot(*match);
    } else {
        Json named = Json::object();
        named["name"] = user_name;
        choice.snapshot = personas.snapshot(named);
    }
    return choice;
}

// The scenario a chat started here would have stored: the one whose opening the chat begins
// with, else the character's first; none for a character without scenarios.
std::optional<std::string> scenario_for(const Json& character, const ChatFile& chat,
                                        const Json& persona) {
    std::vector<Json> scenarios;
    for (Json& choice : chat::scenario_choices(character)) {
        if (!text_of(choice, "id").empty()) {
            scenarios.push_back(std::move(choice));
        }
    }
    if (scenarios.empty()) {
        return std::nullopt;
    }
    const auto first = std::find_if(chat.lines.begin(), chat.lines.end(),
                                    [](const ChatLine& line) { return !line.is_user; });
    if (first != chat.lines.end()) {
        const std::string greeting = config::trim(first->text);
        const chat::MacroNames names = chat::card_macro_names(character, persona);
        for (const Json& scenario : scenarios) {
            const std::string opening = text_of(scenario, "opening_message");
            if (config::trim(opening) == greeting ||
                config::trim(chat::apply_card_macros(opening, names)) == greeting) {
                return text_of(scenario, "id");
            }
        }
    }
    return text_of(scenarios.front(), "id");
}

// The text with each byte that starts no valid UTF-8 character shown as U+FFFD (a file name
// from another system may be in any encoding).
std::string with_replacement_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string_view character = text.substr(at, length);
        if (config::is_valid_utf8(character)) {
            out.append(character);
            at += character.size();
        } else {
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

std::string chat_title(const fs::path& path) {
    std::string title = config::utf8_prefix(
        config::trim(with_replacement_characters(config::path_text(path.stem()))), kMaxTitleChars);
    return title.empty() ? std::string("Imported chat") : title;
}

}  // namespace

std::string ImportItem::line() const {
    const std::string where = " (" + config::path_text(source) + ")";
    if (!ok) {
        return "Failed: " + config::path_text(source) + ": " + error;
    }
    const std::string shown = name.empty() ? std::string("Character") : name;
    if (kind == ItemKind::Character) {
        return (already_imported ? "Already imported: character " : "Imported character ") + shown +
               where;
    }
    if (already_imported) {
        return "Already imported: chat with " + shown +
               (in_trash ? " is in the Trash; restore it from there" : std::string()) + where;
    }
    if (empty) {
        return "Left out: chat with " + shown + " has no messages" + where;
    }
    std::string text = "Imported chat with " + shown + ", " + std::to_string(messages) +
                       (messages == 1 ? " message" : " messages");
    if (hidden_lines > 0) {
        text += ", " + std::to_string(hidden_lines) +
                (hidden_lines == 1 ? " hidden line left out" : " hidden lines left out");
    }
    return text + where;
}

bool ImportReport::any_failed() const {
    return std::any_of(items.begin(), items.end(), [](const ImportItem& i) { return !i.ok; });
}

std::size_t ImportReport::count(ItemKind kind, bool already_imported) const {
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const auto& i) {
        return i.ok && !i.empty && i.kind == kind && i.already_imported == already_imported;
    }));
}

std::vector<std::string> ImportReport::trashed_conversations() const {
    std::vector<std::string> ids;
    for (const ImportItem& item : items) {
        if (item.ok && item.in_trash) {
            ids.push_back(item.target_id);
        }
    }
    return ids;
}

std::string ImportReport::summary() const {
    const auto plural = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::size_t messages = 0;
    for (const ImportItem& item : items) {
        if (item.ok && !item.already_imported) {
            messages += item.messages;
        }
    }
    const std::size_t failed = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const ImportItem& i) { return !i.ok; }));
    const std::size_t empty = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const ImportItem& i) { return i.empty; }));
    const std::size_t trashed = trashed_conversations().size();
    const std::string in_trash =
        trashed == 0 ? std::string() : " (" + std::to_string(trashed) + " in the Trash)";
    const std::string left_out =
        empty == 0 ? std::string()
                   : "; " + plural(empty, "empty chat", "empty chats") + " left out";
    return "Imported " + plural(count(ItemKind::Character, false), "character", "characters") +
           " and " + plural(count(ItemKind::Chat, false), "chat", "chats") + " (" +
           plural(messages, "message", "messages") + "); " +
           std::to_string(count(ItemKind::Character, true) + count(ItemKind::Chat, true)) +
           " already imported" + in_trash + left_out + "; " + std::to_string(failed) + " failed.";
}

std::size_t remove_stale_import_folders(const fs::path& temp_folder) {
    std::size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(temp_folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!config::path_text(it->path().filename()).starts_with(kImportFolderPrefix) ||
            !is_stale_own_folder(*it, now)) {
            continue;
        }
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        removed += remove_ec ? 0 : 1;
    }
    return removed;
}

bool is_sillytavern_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder / "characters", ec) || fs::is_directory(folder / "chats", ec);
}

Importer::Importer(const store::CharacterStore& characters,
                   const store::ConversationStore& conversations,
                   const store::PersonaStore& personas)
    : characters_(characters), conversations_(conversations), personas_(personas) {}

ImportReport Importer::import_paths(const std::vector<fs::path>& paths,
                                    const ImportProgress& progress) const {
    {
        std::error_code ec;
        const fs::path temp = fs::temp_directory_path(ec);
        if (!ec) {
            remove_stale_import_folders(temp);
        }
    }
    ImportReport report;
    Plan plan = plan_for(paths);
    const std::size_t total = plan.refused.size() + plan.characters.size() + plan.chats.size();
    const auto record = [&](ImportItem item) {
        report.items.push_back(std::move(item));
        if (progress) {
            progress(report.items.size(), total, report.items.back());
        }
    };
    for (ImportItem& item : plan.refused) {
        record(std::move(item));
    }

    std::optional<Library> library;
    std::vector<Json> personas;
    try {
        library.emplace(characters_);
        personas = personas_.list_personas();
    } catch (const std::exception& error) {
        // Without the library nothing can be matched; every file reports why.
        for (const fs::path& path : plan.characters) {
            record(failed_item(ItemKind::Character, path, failure_text(error)));
        }
        for (const ChatTask& task : plan.chats) {
            record(failed_item(ItemKind::Chat, task.path, failure_text(error)));
        }
        return report;
    }

    // Card file names (without extension) are how SillyTavern names a character's chat folder.
    std::map<std::string, std::string> id_by_card_stem;
    for (const fs::path& path : plan.characters) {
        ImportItem item;
        item.kind = ItemKind::Character;
        item.source = path;
        try {
            const std::string key =
                kCharacterKeyPrefix + file_digest(path, kMaxCharacterFileBytes, kCharacterTooLarge);
            const Json* known = nullptr;
            if (const auto target = conversations_.imported_target(key)) {
                known = library->find_id(*target);
            }
            const bool remembered = known != nullptr;
            item.already_imported = remembered;
            if (known == nullptr) {
                const Json imported = store::import_character_file(characters_, path);
                if (const auto same = store::same_character_in(library->records(), imported)) {
                    // Already in the library from another import: keep the one there.
                    characters_.delete_character(text_of(imported, "id"));
                    known = library->find_id(text_of(*same, "id"));
                    item.already_imported = true;
                } else {
                    library->add(imported);
                    known = &library->records().back();
                }
            }
            if (known == nullptr) {
                throw store::StoreError("The character could not be found after its import.");
            }
            item.target_id = text_of(*known, "id");
            item.name = text_of(*known, "name");
            if (!remembered) {
                conversations_.remember_import(key, "character", item.target_id);
            }
            id_by_card_stem[config::path_text(path.stem())] = item.target_id;
            item.ok = true;
        } catch (const std::exception& error) {
            item.error = failure_text(error);
        }
        record(std::move(item));
    }

    TrashView trash(conversations_);
    for (const ChatTask& task : plan.chats) {
        ImportItem item;
        item.kind = ItemKind::Chat;
        item.source = task.path;
        try {
            ChatFile chat = read_chat_file(task.path);
            const Json* character = nullptr;
            if (const auto it = id_by_card_stem.find(task.folder_name);
                !task.folder_name.empty() && it != id_by_card_stem.end()) {
                character = library->find_id(it->second);
            }
            if (character == nullptr) {
                character = library->find_name(chat.character_name);
            }
            if (character == nullptr && !task.folder_name.empty()) {
                character = library->find_name(task.folder_name);
            }
            if (character == nullptr) {
                const std::string name =
                    chat.character_name.empty() ? task.folder_name : chat.character_name;
                throw ImportError("No character named " + name +
                                  " is in your Characters; import its card first.");
            }
            item.name = text_of(*character, "name");
            item.hidden_lines = chat.hidden_lines;
            item.messages = chat.lines.size();
            if (chat.lines.empty()) {
                item.empty = true;
                item.ok = true;
                record(std::move(item));
                continue;
            }

            const PersonaChoice persona = persona_for(personas_, personas, chat.user_name);
            const std::string user_name = chat::user_speaker_name(persona.snapshot);
            const auto import_time = config::now();
            store::ImportedConversation conversation;
            conversation.fields.title = chat_title(task.path);
            conversation.fields.character_id = text_of(*character, "id");
            conversation.fields.persona_id = persona.id;
            conversation.fields.persona_snapshot = persona.snapshot;
            conversation.fields.scenario_id = scenario_for(*character, chat, persona.snapshot);
            // Lines without a readable date take the one before them, so the order holds.
            auto last = chat.created_at.value_or(chat.lines.front().sent_at.value_or(import_time));
            conversation.created_at = config::iso_timestamp(last);
            conversation.messages.reserve(chat.lines.size());
            for (ChatLine& line : chat.lines) {
                last = line.sent_at.value_or(last);
                store::ImportedMessage message;
                message.role = line.is_user ? "user" : "assistant";
                message.content = std::move(line.text);
                if (line.is_user) {
                    message.speaker_id = "user";
                    message.speaker_name = user_name;
                }
                message.created_at = config::iso_timestamp(last);
                conversation.messages.push_back(std::move(message));
            }
            conversation.updated_at = conversation.messages.back().created_at;
            const std::string key = kChatKeyPrefix + chat.digest;
            const auto id = conversations_.import_conversation(conversation, key);
            item.already_imported = !id.has_value();
            item.target_id = id.value_or("");
            if (!id) {
                // The conversation it became may be in the Trash, where the user can restore it.
                item.target_id = conversations_.imported_target(key).value_or("");
                item.in_trash = trash.holds(item.target_id);
            }
            item.ok = true;
        } catch (const std::exception& error) {
            item.error = failure_text(error);
        }
        record(std::move(item));
    }
    return report;
}

std::string_view chat_export_extension(ChatExportFormat format) {
    return format == ChatExportFormat::Markdown ? ".md" : ".jsonl";
}

std::string suggested_chat_file_name(const store::ConversationRecord& conversation,
                                     ChatExportFormat format) {
    std::string name =
        store::CharacterStore::_safe_filename(Json(text_of(conversation, "title")), "conversation");
    return name + std::string(chat_export_extension(format));
}

fs::path export_conversation(const store::ConversationStore& conversations,
                             const store::CharacterStore& characters,
                             const std::string& conversation_id, ChatExportFormat format,
                             const fs::path& destination) {
    const auto conversation = conversations.get_conversation(conversation_id);
    if (!conversation) {
        throw store::StoreError("Conversation not found.");
    }
    const Json& persona = chat::record_field(*conversation, "persona_snapshot");
    Json character = Json::object();
    if (text_of(*conversation, "conversation_type") == "group") {
        const auto group = chat::row_group_snapshot(*conversation);
        if (const auto* host = group.host()) {
            character = host->character;
        }
    } else if (const auto found =
                   characters.get_character(text_of(*conversation, "character_id"))) {
        character = *found;
    }
    ChatExport chat;
    chat.title = text_of(*conversation, "title");
    chat.user_name = chat::user_speaker_name(persona);
    chat.character_name = chat::field_or(character, "name", "Character");
    chat.created_at = text_of(*conversation, "created_at");
    for (const Json& message : conversations.load_messages(conversation_id)) {
        ExportMessage out;
        out.is_user = text_of(message, "role") == "user";
        out.name = chat::transcript_speaker_name(message, persona, character);
        out.text = text_of(message, "content");
        out.created_at = text_of(message, "created_at");
        chat.messages.push_back(std::move(out));
    }
    fs::path path = destination;
    const std::string extension(chat_export_extension(format));
    if (config::lower_extension(path) != extension) {
        path += extension;
    }
    config::write_file_atomically(path, format == ChatExportFormat::Markdown
                                            ? write_chat_markdown(chat)
                                            : write_chat_jsonl(chat));
    return path;
}

}  // namespace quellor::migration
