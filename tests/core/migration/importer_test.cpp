/*
 * Imports SillyTavern data into real stores in a temporary app folder and checks both the returned
 * report and what was stored. The fixture pins the time zone, opens the character, conversation
 * and persona stores and hands them to the importer. A test calls run() with paths, finds a report
 * item by its file name and follows its target_id to the stored row. Tests that need extra or
 * broken files add them to a copy of the fixture folder, so the shared one stays as it is.
 */
#include <algorithm>
#include <chrono>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chat/chat_setup.h"
#include "chat/prompts.h"
#include "config/json_format.h"
#include "config/path_text.h"
#include "migration/importer.h"
#include "migration/sillytavern_chat.h"
#include "store/character_files.h"
#include "store/store_error.h"
#include "support/test_env.h"

namespace quellor::migration {
namespace {

namespace fs = std::filesystem;
using config::Json;

// Holds two characters, Seraphina and Zoë Ålund, with two chats for the first and one for the
// second. The counts expected below (2 characters, 3 chats, 9 messages) come from it, so adding a
// file there changes several tests.
const fs::path kFolder = fs::path(QUELLOR_FIXTURES_DIR) / "sillytavern";

// Going through char8_t makes the path read the bytes as UTF-8 instead of the platform's narrow
// encoding, which matters for names such as Zoë.
fs::path u8path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Creates missing parent folders and replaces an existing file. Binary mode writes the bytes
// unchanged, which the broken PNG below needs.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ImporterTest : public ::testing::Test {
  protected:
    ImporterTest()
        : tz_("TZ", "UTC"),
          characters_(env_.app_dir() / "characters", env_.app_dir() / "queue"),
          conversations_(env_.app_dir() / "quellor.db"),
          personas_(env_.app_dir() / "personas"),
          importer_(characters_, conversations_, personas_) {
        // Makes the C library take up the TZ value that tz_ has just set, so local times come out
        // the same on any machine.
        tzset();
    }
    ~ImporterTest() override { tzset(); }

    ImportReport run(const std::vector<fs::path>& paths) { return importer_.import_paths(paths); }
    // A copy of the fixture folder that a test may add files to.
    fs::path fixture_copy() {
        // The place is fixed, so call this once per test: a second copy would meet existing files
        // and throw.
        const fs::path copy = env_.root() / "st";
        fs::copy(kFolder, copy, fs::copy_options::recursive);
        return copy;
    }
    // The one-to-one conversation with the character of that name, by title.
    std::vector<Json> conversations_with(const std::string& name) {
        std::vector<Json> out;
        // Matches on the name of the stored character, not on the conversation's title, and keeps
        // the store's order. Conversations whose character is no longer found are skipped.
        for (const Json& row : conversations_.list_conversations()) {
            const auto character = characters_.get_character(row.value("character_id", ""));
            if (character && character->value("name", "") == name) {
                out.push_back(row);
            }
        }
        return out;
    }
    // Returns the first item with that file name, or null when there is none, so callers assert on
    // it before use. The pointer leads into the report, which must outlive it.
    const ImportItem* item_for(const ImportReport& report, const std::string& file_name) {
        for (const ImportItem& item : report.items) {
            if (item.source.filename() == u8path(file_name)) {
                return &item;
            }
        }
        return nullptr;
    }

    // Members are built in this order: env_ comes first because the stores take their paths from
    // it, and importer_ last because it is built from the stores.
    testing::TempAppData env_;
    testing::ScopedEnv tz_;
    store::CharacterStore characters_;
    store::ConversationStore conversations_;
    store::PersonaStore personas_;
    Importer importer_;
};

TEST_F(ImporterTest, BringsAFolderOverWithSpeakersTimesAndPersonas) {
    // Ann must exist before the import, which links a chat to a persona that is already there and
    // creates none.
    Json ann = Json::object();
    ann["name"] = "Ann";
    const Json persona = personas_.save_persona(ann);

    const ImportReport report = run({kFolder});
    EXPECT_FALSE(report.any_failed()) << report.summary();
    EXPECT_EQ(report.summary(),
              "Imported 2 characters and 3 chats (9 messages); 0 already imported; 0 failed.");
    ASSERT_EQ(characters_.list_characters().size(), 2u);
    ASSERT_EQ(conversations_.list_conversations().size(), 3u);

    const auto seraphina = conversations_with("Seraphina");
    ASSERT_EQ(seraphina.size(), 2u);
    // Seraphina has two chats, so the title picks one. It is the chat's file name without the
    // extension.
    const Json first = *std::find_if(seraphina.begin(), seraphina.end(), [](const Json& row) {
        return row["title"] == "Seraphina - 2024-07-04@15h01m00s";
    });
    // The user's name links the one persona of that name.
    EXPECT_EQ(first["persona_id"], persona["id"]);
    // The conversation takes the times of its first and last message, not the time of the import.
    EXPECT_EQ(first["created_at"], "2024-07-04T15:01:00+00:00");
    EXPECT_EQ(first["updated_at"], "2024-07-04T15:05:00+00:00");
    const auto messages = conversations_.load_messages(first["id"]);
    // Only the user's lines carry a speaker name; the character's own lines have null there.
    const struct {
        const char* role;
        const char* content;
        Json speaker_name;
        const char* created_at;
    } expected[] = {
        {"assistant", "*Seraphina smiles.* You are safe here.", nullptr,
         "2024-07-04T15:01:00+00:00"},
        {"user", "Where am I?", "Ann", "2024-07-04T15:02:00+00:00"},
        {"assistant", "In my glade, far from the road.", nullptr, "2024-07-04T15:03:00+00:00"},
        {"user", "Thank you.", "Ann", "2024-07-04T15:05:00+00:00"},
    };
    ASSERT_EQ(messages.size(), std::size(expected));  // the hidden line is left out
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["role"], expected[i].role);
        EXPECT_EQ(messages[i]["content"], expected[i].content);
        EXPECT_EQ(messages[i]["speaker_name"], expected[i].speaker_name);
        EXPECT_EQ(messages[i]["created_at"], expected[i].created_at);
        // Positions count the messages kept, starting at 1, so the hidden line leaves no gap.
        EXPECT_EQ(messages[i]["sort_order"], static_cast<std::int64_t>(i + 1));
    }
    const ImportItem* item = item_for(report, "Seraphina - 2024-07-04@15h01m00s.jsonl");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->line(), "Imported chat with Seraphina, 4 messages, 1 hidden line left out (" +
                                config::path_text(item->source) + ")");

    // A user name without a persona stays a name: no persona is created for it.
    const auto zoe = conversations_with("Zoë Ålund");
    ASSERT_EQ(zoe.size(), 1u);
    EXPECT_TRUE(zoe[0]["persona_id"].is_null());
    const auto stored = conversations_.get_conversation(zoe[0]["id"]);
    // The name from the chat file survives in the conversation's snapshot, though persona_id is
    // null.
    EXPECT_EQ((*stored)["persona_snapshot"]["name"], "Björn");
    // Still just Ann, saved at the start.
    EXPECT_EQ(personas_.list_personas().size(), 1u);
    const auto zoe_messages = conversations_.load_messages(zoe[0]["id"]);
    ASSERT_EQ(zoe_messages.size(), 3u);
    EXPECT_EQ(zoe_messages[1]["speaker_name"], "Björn");
    EXPECT_EQ(zoe_messages[1]["created_at"], "2024-08-01T18:01:30+00:00");
    // An unreadable date takes the one before it.
    EXPECT_EQ(zoe_messages[2]["created_at"], "2024-08-01T18:01:30+00:00");
    EXPECT_EQ(zoe_messages[2]["content"], "Always. 🌊");
}

TEST_F(ImporterTest, AnImportedChatPromptsWithItsCharactersScenario) {
    // Created here with two scenarios: a chat opening with the second's greeting is in it.
    Json mara = Json::object();
    mara["name"] = "Mara";
    mara["scenarios"] = Json::array({{{"id", "dawn"},
                                      {"title", "Dawn"},
                                      {"setup", "Low tide at dawn."},
                                      {"opening_message", "The tide is out."}},
                                     {{"id", "storm"},
                                      {"title", "Storm"},
                                      {"setup", "A storm hits the pier."},
                                      {"opening_message", "Hold the rope, {{user}}!"}}});
    // Saved before the import because the fixture folder has no card for Mara; the chat can find
    // her only in the library.
    characters_.save_character(mara);
    const fs::path folder = fixture_copy();
    // The greeting in the file has the user's name filled in, while the scenario holds "Hold the
    // rope, {{user}}!". The importer has to match the two with Ann in place of the placeholder.
    // "storm" is the second scenario, so falling back to the first would show up as "dawn".
    write_text(folder / "chats" / "Mara" / "storm.jsonl",
               "{\"user_name\":\"Ann\",\"character_name\":\"Mara\"}\n"
               "{\"name\":\"Mara\",\"mes\":\"Hold the rope, Ann!\"}\n"
               "{\"name\":\"Ann\",\"is_user\":true,\"mes\":\"Got it.\"}\n");
    const ImportReport report = run({folder});
    ASSERT_FALSE(report.any_failed()) << report.summary();

    const struct {
        const char* file;
        const char* scenario_id;
        const char* prompt_part;
    } cases[] = {
        // Opens with the card's first message.
        {"Seraphina - 2024-07-04@15h01m00s.jsonl", "scenario-1",
         "CURRENT SCENARIO:\nAnn wakes in the glade."},
        // Opens with no greeting of the card: the card's first scenario, as a new chat.
        {"Seraphina - 2024-07-05@09h00m00s.jsonl", "scenario-1",
         "CURRENT SCENARIO:\nAnn wakes in the glade."},
        {"storm.jsonl", "storm", "CURRENT SCENARIO:\nA storm hits the pier."},
    };
    for (const auto& c : cases) {
        const ImportItem* item = item_for(report, c.file);
        ASSERT_NE(item, nullptr) << c.file;
        // target_id of a chat item is the id of the conversation it was imported into.
        const auto row = conversations_.get_conversation(item->target_id);
        ASSERT_TRUE(row.has_value()) << c.file;
        EXPECT_EQ((*row)["scenario_id"], c.scenario_id) << c.file;
        // The chat page loads it this way and the prompt builder reads what it loaded.
        const chat::ConversationIdentity identity =
            chat::conversation_identity(*row, characters_, personas_);
        chat::PromptState state;
        state.character = identity.character;
        state.scenario = identity.scenario;
        state.persona = identity.persona;
        const std::string prompt = chat::Prompts(state).build_runtime_system_prompt();
        // A correct scenario_id alone is not enough; the scenario's setup must also reach the
        // prompt the model gets.
        EXPECT_NE(prompt.find(c.prompt_part), std::string::npos) << c.file << "\n" << prompt;
    }
}

TEST_F(ImporterTest, ImportingTheSameFolderAgainAddsNothing) {
    ASSERT_FALSE(run({kFolder}).any_failed());
    // Whole rows are kept for comparison, so a second import that changed a field of an existing
    // row would fail as well as one that added a row.
    const auto characters_before = characters_.list_characters();
    const auto conversations_before = conversations_.list_conversations();

    const ImportReport again = run({kFolder});
    EXPECT_FALSE(again.any_failed());
    // The five are the two characters and the three chats.
    EXPECT_EQ(again.summary(),
              "Imported 0 characters and 0 chats (0 messages); 5 already imported; 0 failed.");
    EXPECT_EQ(characters_.list_characters(), characters_before);
    EXPECT_EQ(conversations_.list_conversations(), conversations_before);
    const ImportItem* item = item_for(again, "Seraphina.png");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->line(),
              "Already imported: character Seraphina (" + config::path_text(item->source) + ")");

    // A conversation deleted for good comes back; a trashed one is still there.
    const auto zoe = conversations_with("Zoë Ålund");
    conversations_.delete_conversation(zoe[0]["id"]);
    // Either of the two chats will do, so the first one listed is taken.
    const auto seraphina = conversations_with("Seraphina");
    ASSERT_TRUE(conversations_.trash_conversation(seraphina[0]["id"]));
    const ImportReport third = run({kFolder});
    // Only Zoë's chat is new. The trashed chat is still recognised, and the remaining one was
    // never touched.
    EXPECT_EQ(third.count(ItemKind::Chat, false), 1u);
    EXPECT_EQ(conversations_with("Zoë Ålund").size(), 1u);
    // The trashed conversation stays where it is: it is neither restored nor copied.
    EXPECT_EQ(conversations_.list_trash().size(), 1u);
}

TEST_F(ImporterTest, AChatWhoseConversationIsInTheTrashSaysSo) {
    ASSERT_FALSE(run({kFolder}).any_failed());
    const auto seraphina = conversations_with("Seraphina");
    // Picked by title because the test later looks for the item of this very file.
    const Json trashed = *std::find_if(seraphina.begin(), seraphina.end(), [](const Json& row) {
        return row["title"] == "Seraphina - 2024-07-05@09h00m00s";
    });
    ASSERT_TRUE(conversations_.trash_conversation(trashed["id"]));

    const ImportReport again = run({kFolder});
    // The trashed chat is one of the five already imported and is mentioned again in the brackets.
    EXPECT_EQ(again.summary(),
              "Imported 0 characters and 0 chats (0 messages); 5 already "
              "imported (1 in the Trash); 0 failed.");
    EXPECT_EQ(again.trashed_conversations(), std::vector<std::string>{trashed["id"]});
    const ImportItem* item = item_for(again, "Seraphina - 2024-07-05@09h00m00s.jsonl");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->in_trash);
    // The item leads to the trashed conversation itself, so a caller can offer to restore that
    // one.
    EXPECT_EQ(item->target_id, trashed["id"]);
    EXPECT_EQ(item->line(),
              "Already imported: chat with Seraphina is in the Trash; restore it from there (" +
                  config::path_text(item->source) + ")");
    const ImportItem* listed = item_for(again, "Seraphina - 2024-07-04@15h01m00s.jsonl");
    ASSERT_NE(listed, nullptr);
    // The flag belongs to a single chat: another chat with the same character is not marked.
    EXPECT_FALSE(listed->in_trash);
    EXPECT_EQ(listed->line(),
              "Already imported: chat with Seraphina (" + config::path_text(listed->source) + ")");
    // Three were imported and one is in the trash, which leaves two.
    EXPECT_EQ(conversations_.list_conversations().size(), 2u);  // nothing added
}

TEST_F(ImporterTest, FindsACharacterImportedBeforeFromTheSameCard) {
    // Imported earlier through the Characters page, then edited: still the same character.
    const Json earlier =
        store::import_character_file(characters_, kFolder / "characters" / "Seraphina.png");
    ASSERT_FALSE(run({kFolder}).any_failed());
    // The earlier Seraphina and the newly imported Zoë; a second Seraphina would make it three.
    EXPECT_EQ(characters_.list_characters().size(), 2u);
    for (const Json& row : conversations_with("Seraphina")) {
        // Both chats must attach to the existing character and not to a fresh copy of it.
        EXPECT_EQ(row["character_id"], earlier["id"]);
    }
    Json edited = *characters_.get_character(earlier["id"]);
    // From here the stored character differs from its card, so comparing their present contents
    // would no longer match them up.
    edited["description"] = "Changed here.";
    characters_.save_character(edited);
    ASSERT_FALSE(run({kFolder}).any_failed());
    EXPECT_EQ(characters_.list_characters().size(), 2u);
}

TEST_F(ImporterTest, RefusesHostileChatFilesOneByOneAndImportsTheRest) {
    // The files added here sit beside the good ones, to show that one refusal does not stop the
    // others from being imported.
    const fs::path folder = fixture_copy();
    const fs::path chats = folder / "chats" / "Seraphina";
    const std::string header = "{\"user_name\":\"Ann\",\"character_name\":\"Seraphina\"}\n";
    write_text(chats / "bad-json.jsonl", header + "{\"mes\":\"ok\"}\n{\"mes\": oops}\n");
    write_text(chats / "wrong-types.jsonl", header + "{\"mes\": [\"not\", \"text\"]}\n");
    // The first line is already a message, so nothing says whose chat it is.
    write_text(chats / "no-header.jsonl", "{\"name\":\"Ann\",\"is_user\":true,\"mes\":\"Hi\"}\n");
    // Folder and header agree on the name, but neither the folder's cards nor the library has such
    // a character.
    write_text(folder / "chats" / "Nobody" / "orphan.jsonl",
               "{\"user_name\":\"Ann\",\"character_name\":\"Nobody\"}\n{\"mes\":\"Hi\"}\n");
    // Begins with a real PNG signature, so looking at the first bytes alone would not reveal that
    // the rest is no image.
    write_text(folder / "characters" / "broken.png", "\x89PNG\r\n\x1a\nnot really");
    // Only a header and a hidden line: nothing to import, and no failure.
    write_text(chats / "empty.jsonl", header + "{\"mes\":\"note\",\"is_system\":true}\n");
    {
        // A 100 MB line, streamed past: the file is refused without holding it.
        std::ofstream out(chats / "huge.jsonl", std::ios::binary);
        out << header << "{\"mes\":\"";
        // 100 blocks of 1 MB go far past the 16 MB allowed for a line. The surrounding braces
        // close the stream, so the file is complete on disk before the import reads it.
        const std::string block(1024 * 1024, 'a');
        for (int i = 0; i < 100; ++i) {
            out << block;
        }
        out << "\"}\n";
    }

    const ImportReport report = run({folder});
    EXPECT_TRUE(report.any_failed());
    // The same two characters and three chats as from the untouched fixture folder; neither the
    // refused files nor the empty chat count here.
    EXPECT_EQ(report.count(ItemKind::Character, false), 2u);
    EXPECT_EQ(report.count(ItemKind::Chat, false), 3u);
    EXPECT_EQ(conversations_.list_conversations().size(), 3u);
    const struct {
        const char* file;
        const char* message_part;
    } refusals[] = {
        {"bad-json.jsonl", "Line 3 is not a JSON object."},
        {"wrong-types.jsonl", "Line 2 has a \"mes\" that is not text."},
        {"no-header.jsonl", "no chat header"},
        {"orphan.jsonl", "No character named Nobody is in your Characters"},
        {"huge.jsonl", "A line is longer than 16 MB"},
        {"broken.png", ""},
    };
    for (const auto& refusal : refusals) {
        const ImportItem* item = item_for(report, refusal.file);
        ASSERT_NE(item, nullptr) << refusal.file;
        EXPECT_FALSE(item->ok) << refusal.file;
        EXPECT_FALSE(item->error.empty()) << refusal.file;
        EXPECT_NE(item->error.find(refusal.message_part), std::string::npos) << item->error;
        EXPECT_TRUE(item->line().starts_with("Failed: ")) << item->line();
    }
    // Five chat files and one card make the six failures. The empty chat is counted apart from
    // them.
    EXPECT_NE(report.summary().find("; 1 empty chat left out; 6 failed."), std::string::npos)
        << report.summary();
    const ImportItem* empty = item_for(report, "empty.jsonl");
    ASSERT_NE(empty, nullptr);
    // Having nothing to import is not an error, so the item is fine though it brought no
    // conversation.
    EXPECT_TRUE(empty->ok);
    EXPECT_TRUE(empty->line().starts_with("Left out: chat with Seraphina has no messages"))
        << empty->line();
}

// Builds a small version 2 character card. The name is pasted in without escaping, so it must not
// contain quotes or backslashes.
std::string card_json(const std::string& name) {
    return R"({"spec":"chara_card_v2","spec_version":"2.0","data":{"name":")" + name +
           R"(","description":"d","personality":"","scenario":"","first_mes":"Hi.","mes_example":""}})";
}

TEST_F(ImporterTest, LinksLeavingTheFolderAndPipesBelowItAreRefusedOneByOne) {
    const fs::path folder = fixture_copy();
    const fs::path outside = env_.root() / "outside";
    // Both outside files have valid contents, so a refusal can only come from where they are.
    write_text(outside / "secret.json", card_json("Secret"));
    write_text(outside / "leak.jsonl",
               "{\"user_name\":\"Ann\",\"character_name\":\"Seraphina\"}\n{\"mes\":\"leaked\"}\n");
    fs::create_symlink(outside / "secret.json", folder / "characters" / "secret.json");
    fs::create_symlink(outside / "leak.jsonl", folder / "chats" / "Seraphina" / "leak.jsonl");
    // Following this link would send the search through the whole file system. It has to be
    // reported as a single refused item instead.
    fs::create_directory_symlink("/", folder / "chats" / "root");
    // A link that stays inside the folder is followed.
    write_text(folder / "extra" / "inside.json", card_json("Inside"));
    // A relative target is resolved from the link's own folder: characters/../extra/inside.json is
    // extra/inside.json, which lies within the imported folder.
    fs::create_symlink(fs::path("..") / "extra" / "inside.json",
                       folder / "characters" / "inside.json");
    // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
    // here, so an importer that opened it would hang the test.
    ASSERT_EQ(::mkfifo((folder / "chats" / "Seraphina" / "pipe.jsonl").c_str(), 0600), 0);

    const ImportReport report = run({folder});
    const struct {
        const char* file;
        const char* error;
    } refusals[] = {
        {"secret.json",
         "This is a link to a place outside the imported folder, so it is not read."},
        {"leak.jsonl", "This is a link to a place outside the imported folder, so it is not read."},
        {"root", "This is a link to a place outside the imported folder, so it is not read."},
        {"pipe.jsonl", "This is not a regular file, so it is not read."},
    };
    for (const auto& refusal : refusals) {
        const ImportItem* item = item_for(report, refusal.file);
        ASSERT_NE(item, nullptr) << refusal.file;
        EXPECT_FALSE(item->ok) << refusal.file;
        // Compares the whole message, so each file must be refused for its own reason and not
        // merely fail somehow.
        EXPECT_EQ(item->error, refusal.error) << refusal.file;
    }
    const ImportItem* inside = item_for(report, "inside.json");
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(inside->ok) << inside->error;
    std::vector<std::string> names;
    for (const Json& character : characters_.list_characters()) {
        names.push_back(character["name"]);
    }
    // Sorted so that the check does not depend on the order in which the store lists characters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Inside", "Seraphina", "Zoë Ålund"}));
    EXPECT_EQ(conversations_.list_conversations().size(), 3u);
    // The third character is the one behind the inner link, and the four failures are the refusals
    // above.
    EXPECT_EQ(report.summary(),
              "Imported 3 characters and 3 chats (9 messages); 0 already imported; 4 failed.");
}

TEST_F(ImporterTest, PipesDevicesAndHugeFilesGivenAloneAreRefusedBeforeAnyRead) {
    const fs::path pipe = env_.root() / "pipe.jsonl";
    const fs::path card_pipe = env_.root() / "pipe.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // One pipe is named like a chat and one like a card, so both kinds of import meet a file that
    // is not regular.
    ASSERT_EQ(::mkfifo(card_pipe.c_str(), 0600), 0);
    // Sparse: 8 GB that take no room.
    const fs::path huge_card = env_.root() / "huge.png";
    const fs::path huge_chat = env_.root() / "huge.jsonl";
    for (const fs::path& path : {huge_card, huge_chat}) {
        write_text(path, "");
        // Growing a file this way writes no data. 8 GB lies above both limits, 256 MB for a card
        // and 1 GB for a chat.
        fs::resize_file(path, 8ull * 1024 * 1024 * 1024);
    }
    const struct {
        fs::path path;
        const char* error_part;
    } cases[] = {
        {pipe, "is not a regular file"},
        {card_pipe, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {huge_card, "The file is larger than any character file (over 256 MB)."},
        {huge_chat, "The file is larger than any chat file (over 1 GB)."},
    };
    // Each path gets an import of its own, so the single item in the report must belong to it.
    for (const auto& c : cases) {
        const ImportReport report = run({c.path});
        ASSERT_EQ(report.items.size(), 1u) << c.path;
        EXPECT_FALSE(report.items[0].ok) << c.path;
        EXPECT_NE(report.items[0].error.find(c.error_part), std::string::npos)
            << c.path << ": " << report.items[0].error;
    }
    EXPECT_TRUE(characters_.list_characters().empty());
}

TEST_F(ImporterTest, FindsTheUserFolderInsideTheAppsOwnFolder) {
    const fs::path app_folder = env_.root() / "SillyTavern";
    // fs::copy creates the last folder of its target but not the parents, so data has to exist
    // first.
    fs::create_directories(app_folder / "data");
    fs::copy(kFolder, app_folder / "data" / "default-user", fs::copy_options::recursive);
    // The path given is two levels above the user folder that holds the characters and chats; the
    // importer has to find its way down.
    const ImportReport report = run({app_folder});
    EXPECT_FALSE(report.any_failed());
    EXPECT_EQ(report.count(ItemKind::Chat, false), 3u);
}

TEST_F(ImporterTest, TakesSingleFilesAndRefusesOtherFolders) {
    // The character goes in first, because the single chat below brings no card with it.
    ASSERT_FALSE(run({kFolder / "characters" / u8path("Zoë Ålund.png")}).any_failed());
    // A chat given alone finds its character in the library by the header's name.
    const fs::path chat =
        kFolder / "chats" / u8path("Zoë Ålund") / u8path("Zoë Ålund - 2024-08-01@20h00m00s.jsonl");
    // The home folder has no chat data, so it must fail without stopping the chat given beside it.
    const ImportReport report = run({chat, env_.home()});
    ASSERT_EQ(report.items.size(), 2u);
    // The refused folder comes first in the report although it was given second, so items do not
    // follow the order of the paths.
    EXPECT_EQ(report.items[0].kind, ItemKind::Folder);
    EXPECT_FALSE(report.items[0].ok);
    EXPECT_NE(report.items[0].error.find("no SillyTavern data folder"), std::string::npos);
    EXPECT_TRUE(report.items[1].ok) << report.items[1].error;
    EXPECT_EQ(conversations_with("Zoë Ålund").size(), 1u);
}

TEST_F(ImporterTest, AChatFileNameThatIsNoUtf8IsTitledWithReplacementCharacters) {
    // The chat is imported on its own below, so its character must already be in the library.
    ASSERT_FALSE(run({kFolder / "characters" / u8path("Zoë Ålund.png")}).any_failed());
    const fs::path chat =
        kFolder / "chats" / u8path("Zoë Ålund") / u8path("Zoë Ålund - 2024-08-01@20h00m00s.jsonl");
    // "Zoë" in Latin-1, as another system may have named it.
    const fs::path latin1 = env_.root() / fs::path(std::string("Zo\xEB \xFF.jsonl"));
    // In UTF-8 the byte EB must be followed by two continuation bytes but meets a blank here, and
    // FF never occurs at all. The copy needs a file system that accepts such names, as the usual
    // Linux ones do.
    fs::copy_file(chat, latin1);
    const ImportReport report = run({latin1});
    ASSERT_FALSE(report.any_failed()) << report.items[0].error;
    const auto row = conversations_.get_conversation(report.items[0].target_id);
    ASSERT_TRUE(row.has_value());
    // Each undecodable byte becomes one replacement character, while the blank between them stays
    // and the extension is dropped.
    EXPECT_EQ((*row)["title"], "Zo\uFFFD \uFFFD");
}

TEST_F(ImporterTest, AnImportRemovesTheStaleTemporaryFoldersOfAKilledOne) {
    const fs::path temp = env_.root() / "tmp";
    fs::create_directories(temp);
    // The standard library takes its temporary folder from TMPDIR on POSIX systems, so the cleanup
    // sees only this private one while the variable is set.
    const testing::ScopedEnv tmpdir("TMPDIR", config::path_text(temp));
    // Uses the file clock, because last_write_time takes its time points.
    const auto hours_ago = [](int hours) {
        return fs::file_time_type::clock::now() - std::chrono::hours(hours);
    };
    const fs::path elsewhere = env_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // A removed entry needs the name prefix, must be a folder and must be old enough; each kept
    // entry misses one of these. The ages put the limit somewhere between 2 and 7 hours.
    const struct {
        const char* name;
        bool folder;
        int age_hours;
        bool removed;
    } entries[] = {
        {"quellor-import-killed", true, 7, true},   {"quellor-import-days", true, 24 * 3, true},
        {"quellor-import-running", true, 0, false},  // in use by an import running now
        {"quellor-import-recent", true, 2, false},  {"other-app-123", true, 7, false},
        {"quellor-import-file", false, 7, false},
    };
    for (const auto& e : entries) {
        const fs::path path = temp / e.name;
        if (e.folder) {
            // The folder gets a nested file, so removing it has to work on a tree and not just on
            // an empty folder.
            write_text(path / "inner" / "card.png", "x");
        } else {
            write_text(path, "x");
        }
        // Set after the contents are written, because creating something in a folder renews the
        // folder's own time.
        fs::last_write_time(path, hours_ago(e.age_hours));
    }
    // A link of that name to an old folder elsewhere: neither is touched.
    write_text(elsewhere / "keep.txt", "x");
    // Also set last, so a check that followed the link would see a folder old enough to remove.
    fs::last_write_time(elsewhere, hours_ago(7));
    fs::create_directory_symlink(elsewhere, temp / "quellor-import-link");

    // Importing a single card is enough to set off the cleanup.
    ASSERT_FALSE(run({kFolder / "characters" / "Seraphina.png"}).any_failed());
    for (const auto& e : entries) {
        EXPECT_EQ(fs::exists(temp / e.name), !e.removed) << e.name;
    }
    // is_symlink looks at the link itself, so this fails if the link was removed even though its
    // target is still there.
    EXPECT_TRUE(fs::is_symlink(temp / "quellor-import-link"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(ImporterTest, AnExportedChatImportsBackWithTheSameMessages) {
    ASSERT_FALSE(run({kFolder}).any_failed());
    const Json original = conversations_with("Seraphina").front();
    const fs::path written =
        export_conversation(conversations_, characters_, original["id"],
                            ChatExportFormat::SillyTavern, env_.root() / "out" / "exported");
    // The target was given without an extension, so the export adds the one for its format.
    EXPECT_EQ(written.filename(), "exported.jsonl");
    const fs::path markdown =
        export_conversation(conversations_, characters_, original["id"], ChatExportFormat::Markdown,
                            env_.root() / "out" / "exported.MD");
    EXPECT_EQ(markdown.filename(), "exported.MD");  // the extension in any case

    const ImportReport report = run({written});
    ASSERT_FALSE(report.any_failed()) << report.items[0].error;
    const auto back = conversations_.load_messages(report.items[0].target_id);
    // Read back from the store after the re-import, so both sides of the comparison have been
    // through storage.
    const auto before = conversations_.load_messages(original["id"]);
    ASSERT_EQ(back.size(), before.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        // Compares what a chat file can carry over; ids are left out of the comparison.
        for (const char* key : {"role", "content", "speaker_id", "speaker_name", "created_at"}) {
            EXPECT_EQ(back[i][key], before[i][key]) << key << " of message " << i;
        }
    }
    // An unknown conversation id is reported by an exception, not by an empty file.
    EXPECT_THROW(export_conversation(conversations_, characters_, "missing",
                                     ChatExportFormat::Markdown, env_.root() / "x"),
                 store::StoreError);
}

}  // namespace
}  // namespace quellor::migration
