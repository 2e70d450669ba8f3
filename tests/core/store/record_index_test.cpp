// Finding a character or persona by id through the id -> folder index: in step with the
// store's own changes and with folders changed by hand, one file read per lookup.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "store/character_store.h"
#include "store/file_reads.h"
#include "store/persona_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using State = record_folders::CachedLookup::State;
using testing::write_bytes;

// Counts the record files read while it lives.
class ReadCount {
  public:
    ReadCount() {
        set_file_read_observer([this](const fs::path&) {
            const std::lock_guard lock(mutex_);
            ++count_;
        });
    }
    ~ReadCount() { set_file_read_observer({}); }
    ReadCount(const ReadCount&) = delete;
    ReadCount& operator=(const ReadCount&) = delete;
    int count() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    int count_ = 0;
};

class RecordIndexTest : public ::testing::Test {
  protected:
    fs::path characters_dir() const { return app.app_dir() / "characters"; }
    void put_file(const std::string& folder, const std::string& text) const {
        write_bytes(characters_dir() / folder / "character.json", text);
    }
    std::string name_of(const std::string& id) const {
        const auto found = store.get_character(id);
        return found ? found->value("name", std::string()) : std::string("<none>");
    }

    quellor::testing::TempAppData app;
    CharacterStore store;
};

TEST_F(RecordIndexTest, LookupReadsOneFileAmongMany) {
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) {
        ids.push_back(store.save_character({{"name", "C" + std::to_string(i)}})["id"]);
    }
    store.list_characters();
    ReadCount reads;
    EXPECT_EQ(name_of(ids[17]), "C17");
    EXPECT_LE(reads.count(), 1);
    // Known now: the cached lookup reads nothing.
    const int before = reads.count();
    const auto cached = store.cached_character(ids[17]);
    EXPECT_EQ(cached.state, State::found);
    EXPECT_EQ(cached.record.value("name", ""), "C17");
    EXPECT_EQ(reads.count(), before);
}

TEST_F(RecordIndexTest, StaysInStepWithSavesDeletesTrashAndRestores) {
    const Json ada = store.save_character({{"name", "Ada"}});
    const std::string id = ada["id"];
    store.list_characters();

    Json renamed = ada;
    renamed["name"] = "Ada King";
    store.save_character(renamed);
    EXPECT_EQ(name_of(id), "Ada King");

    ASSERT_TRUE(store.trash_character(id));
    EXPECT_EQ(name_of(id), "<none>");
    EXPECT_NE(store.cached_character(id).state, State::found);
    ASSERT_TRUE(store.restore_character(id));
    EXPECT_EQ(name_of(id), "Ada King");

    const Json imported_like = store.save_character({{"name", "Bo"}});
    EXPECT_EQ(name_of(imported_like["id"]), "Bo");
    ASSERT_TRUE(store.delete_character(id));
    EXPECT_EQ(name_of(id), "<none>");
    EXPECT_EQ(name_of(imported_like["id"]), "Bo");
}

TEST_F(RecordIndexTest, FoldersChangedByHandAreFound) {
    store.save_character({{"name", "Ada"}});
    store.list_characters();
    // Added, edited in place and removed behind the store's back.
    put_file("Hand-aaaaaaaa", R"({"id": "hand-1", "name": "Hand"})");
    EXPECT_EQ(name_of("hand-1"), "Hand");
    put_file("Hand-aaaaaaaa", R"({"id": "hand-1", "name": "Hand Edited"})");
    EXPECT_EQ(name_of("hand-1"), "Hand Edited");
    fs::remove_all(characters_dir() / "Hand-aaaaaaaa");
    EXPECT_EQ(name_of("hand-1"), "<none>");
}

TEST_F(RecordIndexTest, AnIdEditedByHandIsFoundAtOnce) {
    const Json ada = store.save_character({{"name", "Ada"}});
    const fs::path folder = ada["_folder"].get<std::string>();
    // Listed long after the folder last changed, so the listing vouches for its misses.
    fs::last_write_time(characters_dir(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    store.list_characters();
    ASSERT_EQ(name_of("edited-id"), "<none>");
    // Edited in place, so the characters folder itself does not change.
    put_file(folder.filename().string(), R"({"id": "edited-id", "name": "Ada"})");
    EXPECT_EQ(name_of("edited-id"), "Ada");
    EXPECT_EQ(name_of(ada["id"]), "<none>");
}

TEST_F(RecordIndexTest, TwoFoldersWithOneIdGiveTheOneListedFirst) {
    put_file("b-folder", R"({"id": "twin", "name": "Zed"})");
    put_file("a-folder", R"({"id": "twin", "name": "amy"})");
    put_file("c-folder", R"({"id": "twin", "name": "Amy"})");
    const auto listed = store.list_characters();
    ASSERT_EQ(listed.size(), std::size_t{3});
    EXPECT_EQ(name_of("twin"), listed.front()["name"].get<std::string>());
    EXPECT_EQ(name_of("twin"), "amy");  // lower-cased names tie: the folder path decides
    // The first one gone, the next listed stands in.
    fs::remove_all(characters_dir() / "a-folder");
    EXPECT_EQ(name_of("twin"), "Amy");
}

TEST_F(RecordIndexTest, PersonasUseTheSameIndex) {
    PersonaStore personas;
    const Json ada = personas.save_persona({{"name", "Ada"}});
    personas.list_personas();
    EXPECT_EQ(personas.cached_persona(ada["id"]).state, State::found);
    EXPECT_TRUE(personas.delete_persona(ada["id"]));
    EXPECT_FALSE(personas.get_persona(ada["id"]));
    EXPECT_NE(personas.cached_persona(ada["id"]).state, State::found);
}

}  // namespace
}  // namespace quellor::store
