#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/constants.h"
#include "config/path_text.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using testing::read_bytes;
using testing::write_bytes;

// A profile folder named in other scripts must hold the database, the characters and their
// packages like any other.
TEST(UnicodeProfileFolder, DatabaseCharactersAndPackagesWork) {
    for (const char* profile : {"Zoë Ålund", "張偉", "Зоя 🌊"}) {
        SCOPED_TRACE(profile);
        testing::TempAppData app;
        const fs::path root = app.root() / config::path_from_text(profile);
        testing::ScopedEnv appdata("APPDATA", config::path_text(root));
        const fs::path app_dir = root / "Quellor";
        ASSERT_EQ(config::data_locations().APP_DIR, app_dir);

        ConversationStore conversations;
        EXPECT_EQ(conversations.db_path(), app_dir / "quellor.db");
        const std::string id = conversations.create_conversation({.title = "Grüße"});
        conversations.append_message(id, "user", "こんにちは");
        EXPECT_EQ(conversations.load_messages(id).at(0)["content"], "こんにちは");
        EXPECT_TRUE(fs::is_regular_file(app_dir / "quellor.db"));

        CharacterStore characters;
        const fs::path portrait = root / "Bilder" / "Porträt 肖像.png";
        write_bytes(portrait, "portrait-bytes");
        const auto saved = characters.save_character({{"name", "Zoë 張"}}, portrait);
        const fs::path folder = config::path_from_text(saved["_folder"].get<std::string>());
        EXPECT_EQ(folder.parent_path(), app_dir / "characters");
        const auto listed = characters.list_characters();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["_folder"], saved["_folder"]);
        EXPECT_EQ(read_bytes(characters.avatar_path(listed[0]).value()), "portrait-bytes");

        const fs::path package = characters.export_package(saved["id"], root / "Paket Zoë");
        EXPECT_TRUE(fs::is_regular_file(package));
        const auto imported = characters.import_package(package);
        EXPECT_EQ(imported["name"], "Zoë 張");
        EXPECT_EQ(read_bytes(characters.avatar_path(imported).value()), "portrait-bytes");
        EXPECT_EQ(characters.list_characters().size(), 2u);

        PersonaStore personas;
        const auto persona = personas.save_persona({{"name", "Ënna"}}, portrait);
        EXPECT_TRUE(personas.avatar_path(persona).has_value());
        EXPECT_EQ(personas.list_personas().size(), 1u);
    }
}

}  // namespace
}  // namespace quellor::store
