#include "store/trash.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "config/clock.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using std::chrono::days;
using std::chrono::system_clock;

// A settable clock, so the keep time passes without waiting.
class FixedClock {
  public:
    FixedClock() {
        config::set_clock_for_testing([this] { return at; });
    }
    ~FixedClock() { config::set_clock_for_testing({}); }
    system_clock::time_point at = system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

// One kind of trashable item, driven through the same steps.
struct Kind {
    const char* name;
    std::function<std::string(const std::string& name)> create;
    std::function<bool(const std::string& id)> listed;
    std::function<bool(const std::string& id)> trash;
    std::function<bool(const std::string& id)> restore;
    std::function<std::vector<std::string>()> trashed_ids;
    std::function<bool(const std::string& id)> delete_forever;
};

class TrashTest : public ::testing::Test {
  protected:
    // Fresh store objects each time, as after a restart.
    std::vector<Kind> kinds() {
        return {
            {"conversation",
             [](const std::string& name) {
                 const ConversationStore s;
                 const auto id = s.create_conversation({.title = name});
                 s.append_message(id, "user", "hello");
                 return id;
             },
             [](const std::string& id) {
                 for (const auto& c : ConversationStore().list_conversations()) {
                     if (c["id"] == id)
                         return true;
                 }
                 return false;
             },
             [](const std::string& id) { return ConversationStore().trash_conversation(id); },
             [](const std::string& id) { return ConversationStore().restore_conversation(id); },
             [] {
                 std::vector<std::string> ids;
                 for (const auto& c : ConversationStore().list_trash())
                     ids.push_back(c["id"]);
                 return ids;
             },
             [](const std::string& id) {
                 ConversationStore().delete_conversation(id);
                 return true;
             }},
            {"character",
             [](const std::string& name) {
                 return CharacterStore()
                     .save_character(Json{{"name", name}})["id"]
                     .get<std::string>();
             },
             [](const std::string& id) { return CharacterStore().get_character(id).has_value(); },
             [](const std::string& id) { return CharacterStore().trash_character(id); },
             [](const std::string& id) {
                 return CharacterStore().restore_character(id).has_value();
             },
             [] {
                 std::vector<std::string> ids;
                 for (const auto& e : CharacterStore().list_trash())
                     ids.push_back(e.id);
                 return ids;
             },
             [](const std::string& id) { return CharacterStore().delete_trashed_character(id); }},
            {"persona",
             [](const std::string& name) {
                 return PersonaStore().save_persona(Json{{"name", name}})["id"].get<std::string>();
             },
             [](const std::string& id) { return PersonaStore().get_persona(id).has_value(); },
             [](const std::string& id) { return PersonaStore().trash_persona(id); },
             [](const std::string& id) { return PersonaStore().restore_persona(id).has_value(); },
             [] {
                 std::vector<std::string> ids;
                 for (const auto& e : PersonaStore().list_trash())
                     ids.push_back(e.id);
                 return ids;
             },
             [](const std::string& id) { return PersonaStore().delete_trashed_persona(id); }},
        };
    }

    void purge() { purge_expired_trash(ConversationStore(), CharacterStore(), PersonaStore()); }

    testing::TempAppData app;
    FixedClock clock;
};

TEST_F(TrashTest, TrashRestoreAndDeleteForeverAcrossRestarts) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string id = kind.create("Mara");
        ASSERT_TRUE(kind.trash(id));
        EXPECT_FALSE(kind.listed(id));
        EXPECT_FALSE(kind.trash(id)) << "already in the trash";
        EXPECT_EQ(kind.trashed_ids(), std::vector<std::string>{id});
        ASSERT_TRUE(kind.restore(id));
        EXPECT_TRUE(kind.listed(id));
        EXPECT_TRUE(kind.trashed_ids().empty());
        EXPECT_FALSE(kind.restore(id)) << "nothing to restore";
        EXPECT_FALSE(kind.trash("no-such-id"));

        ASSERT_TRUE(kind.trash(id));
        EXPECT_TRUE(kind.delete_forever(id));
        EXPECT_TRUE(kind.trashed_ids().empty());
        EXPECT_FALSE(kind.listed(id));
        EXPECT_FALSE(kind.restore(id));
    }
}

TEST_F(TrashTest, PurgeRemovesOnlyWhatIsOlderThanThirtyDays) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        // The app starts every day.
        const auto start = clock.at;
        const std::string old_one = kind.create("Old");
        ASSERT_TRUE(kind.trash(old_one));
        purge();
        clock.at += days(1);
        const std::string newer = kind.create("Newer");
        ASSERT_TRUE(kind.trash(newer));
        for (int day = 1; day <= 30; ++day) {
            clock.at = start + days(day);
            purge();
        }
        EXPECT_EQ(kind.trashed_ids().size(), 2u) << "exactly 30 days is kept";
        clock.at = start + days(30) + std::chrono::seconds(1);
        purge();
        EXPECT_EQ(kind.trashed_ids(), std::vector<std::string>{newer});
        EXPECT_FALSE(kind.restore(old_one));
        EXPECT_TRUE(kind.restore(newer));
        clock.at = start;
    }
    EXPECT_EQ(ConversationStore().search_messages("hello").size(), 1u);
}

TEST_F(TrashTest, AClockSetWrongNeverEmptiesTheTrash) {
    // Starts at these days from the case's own first day; the item is trashed at the first.
    struct Case {
        const char* name;
        std::vector<int> start_days;
        bool kept;
    };
    const auto daily = [](std::vector<int> first, int from, int to) {
        for (int day = from; day <= to; ++day) {
            first.push_back(day);
        }
        return first;
    };
    const Case cases[] = {
        {"a clock forty days ahead at one start", {0, 1, 40, 2, 3}, true},
        {"trashed while the clock ran a year behind", {-365, 0, 1}, true},
        {"a trash time left in the future by a clock set ahead", daily({40}, 0, 35), true},
        {"thirty-one days of daily starts", daily({}, 0, 31), false},
    };
    auto base = clock.at;
    for (const Case& c : cases) {
        for (const Kind& kind : kinds()) {
            SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
            base += days(1000);  // each case starts well after the last
            const std::string id = kind.create("Kept");
            bool trashed = false;
            for (const int day : c.start_days) {
                clock.at = base + days(day);
                purge();
                if (!trashed) {
                    ASSERT_TRUE(kind.trash(id));
                    trashed = true;
                }
            }
            const auto ids = kind.trashed_ids();
            EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), c.kept);
        }
    }
}

TEST_F(TrashTest, TrashListsNameAndTimeNewestFirst) {
    const CharacterStore characters;
    const auto a = characters.save_character(Json{{"name", "Ada"}})["id"].get<std::string>();
    const auto b = characters.save_character(Json{{"name", "Bo"}})["id"].get<std::string>();
    characters.trash_character(a);
    clock.at += std::chrono::hours(1);
    characters.trash_character(b);
    const auto trash = characters.list_trash();
    ASSERT_EQ(trash.size(), 2u);
    EXPECT_EQ(trash[0].name, "Bo");
    EXPECT_EQ(trash[0].deleted_at, config::iso_timestamp(clock.at));
    EXPECT_EQ(trash[1].name, "Ada");

    const ConversationStore conversations;
    const auto c = conversations.create_conversation({.title = "Walk"});
    conversations.trash_conversation(c);
    const auto listed = conversations.list_trash();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Walk");
    EXPECT_EQ(listed[0]["deleted_at"], config::iso_timestamp(clock.at));
}

TEST_F(TrashTest, RestoreFindsAFreeFolderName) {
    const PersonaStore personas;
    const auto saved = personas.save_persona(Json{{"name", "Mara"}});
    const fs::path folder = saved["_folder"].get<std::string>();
    ASSERT_TRUE(personas.trash_persona(saved["id"]));
    // Something else took the folder name meanwhile.
    testing::write_bytes(folder / "notes.txt", "mine");
    const auto restored = personas.restore_persona(saved["id"]).value();
    EXPECT_NE(fs::path(restored["_folder"].get<std::string>()), folder);
    EXPECT_EQ(testing::read_bytes(folder / "notes.txt"), "mine");
    EXPECT_EQ(personas.get_persona(saved["id"]).value()["name"], "Mara");
    EXPECT_FALSE(fs::exists(fs::path(restored["_folder"].get<std::string>()) / "trash.json"));
}

TEST_F(TrashTest, ACrashMidwayLeavesTheRecordInPlaceOrInTheTrash) {
    const CharacterStore characters;
    const auto kept = characters.save_character(Json{{"name", "Kept"}});
    const auto moved = characters.save_character(Json{{"name", "Moved"}});
    // Killed after the note was written, before the move: still in place.
    testing::write_bytes(fs::path(kept["_folder"].get<std::string>()) / "trash.json",
                         R"({"deleted_at": "2023-01-01T00:00:00+00:00"})");
    // Killed after the move, before anything else: in the trash, even without its note.
    const fs::path trash = app.app_dir() / "trash" / "characters";
    fs::create_directories(trash);
    const fs::path from = moved["_folder"].get<std::string>();
    fs::rename(from, trash / from.filename());

    const CharacterStore reopened;
    EXPECT_TRUE(reopened.get_character(kept["id"]).has_value());
    EXPECT_FALSE(reopened.get_character(moved["id"]).has_value());
    const auto listed = reopened.list_trash();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, moved["id"]);
    EXPECT_FALSE(listed[0].deleted_at.empty());
    purge();  // the stray note in a listed folder never makes it purgeable
    EXPECT_TRUE(reopened.get_character(kept["id"]).has_value());
    EXPECT_TRUE(reopened.restore_character(moved["id"]).has_value());
}

}  // namespace
}  // namespace quellor::store

namespace quellor::store {
namespace {

TEST_F(TrashTest, ACharacterWhoseIdIsLiveAgainComesBackAsACopy) {
    const CharacterStore characters;
    const std::string fixed_id = "0b8f6a52-4c1e-4d8e-9a57-2f1f5d0c9e11";
    const auto portrait = app.root() / "face.png";
    testing::write_bytes(portrait, "png-bytes");
    characters.save_character(Json{{"id", fixed_id}, {"name", "Nell Harrow"}, {"summary", "Old."}},
                              portrait);
    characters.set_publication_status(fixed_id, "submitted");
    ASSERT_TRUE(characters.trash_character(fixed_id));
    // Seeded again at the next start, under the same fixed id.
    characters.save_character(Json{{"id", fixed_id}, {"name", "Nell Harrow"}, {"summary", "New."}});

    const auto restored = characters.restore_character(fixed_id);
    ASSERT_TRUE(restored.has_value());
    EXPECT_NE((*restored)["id"], fixed_id);
    EXPECT_EQ((*restored)["summary"], "Old.");
    EXPECT_EQ((*restored)["publishing"]["status"], "private");
    EXPECT_TRUE(characters.avatar_path(*restored).has_value());
    const auto live = characters.list_characters();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_NE(live[0]["id"], live[1]["id"]);
    EXPECT_EQ(characters.get_character(fixed_id)->value("summary", ""), "New.");
    EXPECT_TRUE(characters.list_trash().empty());
    EXPECT_FALSE(characters.restore_character(fixed_id).has_value());
}

TEST_F(TrashTest, APersonaWhoseIdIsLiveAgainComesBackAsACopy) {
    const PersonaStore personas;
    const std::string id = "5d1c0a3e-7f52-4b8e-a1c9-3e6d2b7f4a10";
    const auto portrait = app.root() / "me.png";
    testing::write_bytes(portrait, "png-bytes");
    personas.save_persona(Json{{"id", id}, {"name", "Me"}, {"description", "Old."}}, portrait);
    ASSERT_TRUE(personas.trash_persona(id));
    // Saved again under the same id (brought back from a package or another copy).
    personas.save_persona(Json{{"id", id}, {"name", "Me"}, {"description", "New."}});

    const auto restored = personas.restore_persona(id);
    ASSERT_TRUE(restored.has_value());
    EXPECT_NE((*restored)["id"], id);
    EXPECT_EQ((*restored)["description"], "Old.");
    EXPECT_TRUE(personas.avatar_path(*restored).has_value());
    const auto live = personas.list_personas();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_NE(live[0]["id"], live[1]["id"]);
    EXPECT_EQ(personas.get_persona(id)->value("description", ""), "New.");
    EXPECT_TRUE(personas.list_trash().empty());
    EXPECT_FALSE(personas.restore_persona(id).has_value());
}

TEST_F(TrashTest, OneListOfEveryKindNewestFirst) {
    const ConversationStore conversations;
    const CharacterStore characters;
    const PersonaStore personas;
    const auto chat = conversations.create_conversation({.title = "Walk"});
    conversations.trash_conversation(chat);
    clock.at += std::chrono::minutes(1);
    const auto ada = characters.save_character(Json{{"name", "Ada"}})["id"].get<std::string>();
    characters.trash_character(ada);
    clock.at += std::chrono::minutes(1);
    const auto me = personas.save_persona(Json{{"name", "Me"}})["id"].get<std::string>();
    personas.trash_persona(me);

    auto items = list_all_trash(conversations, characters, personas);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].kind, TrashItem::Kind::persona);
    EXPECT_EQ(items[0].name, "Me");
    EXPECT_EQ(items[1].kind, TrashItem::Kind::character);
    EXPECT_EQ(items[2].kind, TrashItem::Kind::conversation);
    EXPECT_EQ(items[2].name, "Walk");

    EXPECT_TRUE(restore_trash_item(items[1], conversations, characters, personas));
    EXPECT_FALSE(restore_trash_item(items[1], conversations, characters, personas));
    EXPECT_TRUE(characters.get_character(ada).has_value());
    EXPECT_TRUE(delete_trash_item(items[2], conversations, characters, personas));
    EXPECT_FALSE(delete_trash_item(items[2], conversations, characters, personas));
    EXPECT_TRUE(delete_trash_item(items[0], conversations, characters, personas));
    EXPECT_TRUE(list_all_trash(conversations, characters, personas).empty());
    EXPECT_FALSE(conversations.get_conversation(chat).has_value());
}

}  // namespace
}  // namespace quellor::store
