#include "store/persona_store.h"

#include <gtest/gtest.h>

#include "store/conversation_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using testing::read_bytes;
using testing::write_bytes;

class PersonaStoreTest : public ::testing::Test {
  protected:
    fs::path personas_dir() const { return app.app_dir() / "personas"; }

    testing::TempAppData app;
    PersonaStore store;
};

TEST_F(PersonaStoreTest, DefaultsApplyOnlyToAbsentKeys) {
    write_bytes(personas_dir() / "a" / "persona.json", R"({"id": "a", "name": "Mara"})");
    write_bytes(personas_dir() / "b" / "persona.json", R"({"id": "b", "name": "", "x": [1]})");
    write_bytes(personas_dir() / "c" / "persona.json", R"({"id": "c"})");
    write_bytes(personas_dir() / "d" / "persona.json", R"("not an object")");
    const auto mara = store.get_persona("a").value();
    EXPECT_EQ(mara["address_as"], "Mara");
    EXPECT_EQ(mara["version"], 1);
    for (const char* key : {"pronouns", "appearance", "description"}) {
        EXPECT_EQ(mara[key], "") << key;
    }
    const auto blank = store.get_persona("b").value();
    EXPECT_EQ(blank["name"], "");
    EXPECT_EQ(blank["address_as"], "");
    EXPECT_EQ(blank["x"], Json::array({1}));
    EXPECT_EQ(store.get_persona("c").value()["name"], "Persona");
    EXPECT_FALSE(store.get_persona("d").has_value());
    EXPECT_FALSE(store.get_persona("").has_value());
    std::vector<std::string> ids;
    for (const auto& p : store.list_personas()) {
        ids.push_back(p["id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(PersonaStoreTest, SaveKeepsFolderAndVersion) {
    const auto first = store.save_persona({{"name", "Sam Ríos"}, {"version", 5}});
    const std::string id = first["id"];
    EXPECT_EQ(fs::path(first["_folder"].get<std::string>()).filename(),
              "Sam-Ríos-" + id.substr(0, 8));
    EXPECT_EQ(first["version"], 5) << "saving a persona never changes its version";
    auto renamed = first;
    renamed["name"] = "Samuel";
    renamed.erase("_folder");
    const auto saved = store.save_persona(renamed);
    EXPECT_EQ(saved["_folder"], first["_folder"]);
    EXPECT_EQ(saved["address_as"], "Sam Ríos") << "address_as was filled in by the first save";
    const std::string text =
        read_bytes(fs::path(saved["_folder"].get<std::string>()) / "persona.json");
    EXPECT_EQ(text.find("_folder"), std::string::npos);
    EXPECT_NE(text.find("\"Samuel\""), std::string::npos);
    EXPECT_EQ(fs::path(store.save_persona({{"name", "!!"}})["_folder"].get<std::string>())
                  .filename()
                  .string()
                  .substr(0, 8),
              "persona-");
}

TEST_F(PersonaStoreTest, DuplicateCopiesPortraitIntoANewFolder) {
    const fs::path image = app.root() / "me.JPEG";
    write_bytes(image, "jpeg-bytes");
    const auto original = store.save_persona({{"name", "Ivy"}}, image);
    EXPECT_EQ(original["avatar"], "avatar.jpeg");
    const auto copy = store.duplicate_persona(original["id"]).value();
    EXPECT_EQ(copy["name"], "Ivy Copy");
    EXPECT_NE(copy["id"], original["id"]);
    EXPECT_NE(copy["_folder"], original["_folder"]);
    EXPECT_EQ(read_bytes(store.avatar_path(copy).value()), "jpeg-bytes");
    EXPECT_FALSE(store.duplicate_persona("missing").has_value());
}

TEST_F(PersonaStoreTest, SnapshotOutlivesThePersona) {
    const fs::path image = app.root() / "me.png";
    write_bytes(image, "png");
    const auto persona = store.save_persona({{"name", "Ivy"}, {"pronouns", "she/her"}}, image);
    const Json snap = store.snapshot(persona);
    EXPECT_FALSE(snap.contains("_folder"));
    for (const char* key : {"id", "avatar", "created_at", "updated_at", "pronouns"}) {
        EXPECT_EQ(snap[key], persona[key]) << key;
    }
    EXPECT_TRUE(store.snapshot(nullptr).is_null());
    EXPECT_EQ(store.snapshot({{"name", "Bare"}})["address_as"], "Bare");

    const ConversationStore conversations;
    const std::string chat = conversations.create_conversation(
        {.persona_id = persona["id"].get<std::string>(), .persona_snapshot = snap});
    EXPECT_TRUE(store.delete_persona(persona["id"]));
    EXPECT_FALSE(fs::exists(persona["_folder"].get<std::string>()));
    EXPECT_FALSE(store.delete_persona(persona["id"]));
    EXPECT_EQ(conversations.get_conversation(chat).value()["persona_snapshot"], snap);
}

}  // namespace
}  // namespace quellor::store
