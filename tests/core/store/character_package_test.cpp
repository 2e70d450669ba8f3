#include <random>

#include <zip.h>

#include <gtest/gtest.h>

#include "config/constants.h"
#include "store/character_store.h"
#include "store/store_error.h"
#include "store_test_util.h"
#include "zip_test_util.h"
#include "support/test_env.h"

namespace quellor::store {
namespace {

namespace fs = std::filesystem;
using config::Json;
using testing::entries_of;
using testing::make_zip;
using testing::MemberSpec;
using testing::read_bytes;
using testing::write_bytes;

struct Listed {
    std::string name;
    std::string bytes;
    std::uint16_t method;
    time_t mtime;
};

std::vector<Listed> read_zip(const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    std::vector<Listed> out;
    if (archive == nullptr) {
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string bytes(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, bytes.data(), st.size);
        zip_fclose(file);
        out.push_back({st.name, bytes, st.comp_method, st.mtime});
    }
    zip_discard(archive);
    return out;
}

class CharacterPackageTest : public ::testing::Test {
  protected:
    fs::path path(const std::string& name) const { return app.root() / "out" / name; }
    std::string import_error(const fs::path& package) const {
        try {
            store.import_package(package);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
    // Each package is refused with its message, and nothing is added or left behind.
    void expect_refused(std::initializer_list<std::pair<const char*, const char*>> packages) const {
        for (const auto& [file, message] : packages) {
            EXPECT_EQ(import_error(path(file)), message) << file;
        }
        EXPECT_TRUE(entries_of(app.app_dir() / "characters").empty());
        EXPECT_TRUE(entries_of(app.root() / "tmp").empty());
    }
    CharacterRecord sample(bool with_portrait = true) const {
        const fs::path portrait = app.root() / "in" / "Face.PNG";
        write_bytes(portrait, std::string("\x89PNG-bytes\0\x01", 12));
        fs::last_write_time(portrait, fs::file_time_type::clock::now() - std::chrono::hours(48));
        return store.save_character(
            {{"name", "Ötzi Wanderer"},
             {"custom", {{"kept", true}}},
             {"scenarios", {{{"id", "s1"}, {"setup", "Glacier"}}}},
             {"discover_source", {{"catalog_id", "cat-7"}, {"version", 3}}}},
            with_portrait ? std::optional<fs::path>(portrait) : std::nullopt);
    }

    testing::TempAppData app;
    // Imports unpack through the temporary folder; a private one proves nothing is left.
    testing::ScopedEnv tmpdir{"TMPDIR", (app.root() / "tmp").string()};
    CharacterStore store;
    bool made_tmp =
        fs::create_directories(app.root() / "tmp") && fs::create_directories(app.root() / "out");
};

TEST_F(CharacterPackageTest, ExportWritesJsonFirstThenPortrait) {
    auto character = store.set_publication_status(sample()["id"], "published").value();
    const fs::path written = store.export_package(character["id"], path("Otzi"));
    EXPECT_EQ(written, path("Otzi.quellor-character"));
    const auto members = read_zip(written);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "character.json");
    EXPECT_EQ(members[0].method, ZIP_CM_DEFLATE);
    const auto portrait_time = std::chrono::system_clock::to_time_t(
        std::chrono::file_clock::to_sys(fs::last_write_time(store.avatar_path(character).value())));
    character.erase("_folder");
    EXPECT_EQ(Json::parse(members[0].bytes), character);
    EXPECT_EQ(members[0].bytes, config::dump_record_json(character));
    EXPECT_EQ(members[1].name, "avatar.png");
    EXPECT_EQ(members[1].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(members[1].bytes, std::string("\x89PNG-bytes\0\x01", 12));
    EXPECT_LE(std::abs(members[1].mtime - portrait_time), 2) << "ZIP times have 2 s steps";
}

TEST_F(CharacterPackageTest, ExportExtensionRules) {
    const std::string id = sample(false)["id"];
    const struct {
        const char* given;
        const char* written;
    } cases[] = {{"a", "a.quellor-character"},
                 {"b.quellor-character", "b.quellor-character"},
                 {"c.QUELLOR-Character", "c.QUELLOR-Character"},
                 {"d.tidewell-character", "d.tidewell-character.quellor-character"}};
    for (const auto& c : cases) {
        EXPECT_EQ(store.export_package(id, path(c.given)), path(c.written));
        EXPECT_EQ(read_zip(path(c.written)).size(), 1u) << "no portrait member without portrait";
    }
    try {
        store.export_package("missing", path("x"));
        ADD_FAILURE();
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "Character not found.");
    }
    EXPECT_THROW(store.export_package(id, app.root() / "no" / "such" / "dir" / "x"),
                 std::runtime_error);
}

TEST_F(CharacterPackageTest, QueueSubmissionUsesTheQueueFolder) {
    const auto character = sample();
    const fs::path queued = store.queue_submission(character["id"]);
    EXPECT_EQ(queued, app.app_dir() / "publishing" / "queue" /
                          ("tzi-Wanderer-" + character["id"].get<std::string>().substr(0, 8) +
                           ".quellor-character")
                              .insert(0, "Ö"));
    EXPECT_EQ(read_zip(queued).size(), 2u);
    EXPECT_EQ(store.queue_submission(character["id"], path("q")), path("q.quellor-character"));
    EXPECT_THROW(store.queue_submission("missing"), StoreError);
}

TEST_F(CharacterPackageTest, RoundTripMakesANewCharacter) {
    const auto original = store.set_publication_status(sample()["id"], "published").value();
    const fs::path package = store.export_package(original["id"], path("round"));
    // The legacy extension holds the same content; only the content counts.
    const fs::path legacy = path("round.tidewell-character");
    fs::copy_file(package, legacy);
    for (const fs::path& file : {package, legacy}) {
        SCOPED_TRACE(file.filename().string());
        const auto imported = store.import_package(file);
        EXPECT_NE(imported["id"], original["id"]);
        EXPECT_NE(imported["_folder"], original["_folder"]);
        EXPECT_EQ(imported["name"], "Ötzi Wanderer");
        EXPECT_EQ(imported["publishing"], CharacterStore::_publication_defaults());
        EXPECT_EQ(imported["discover_stats"], CharacterStore::_stats_defaults());
        EXPECT_EQ(imported["custom"], original["custom"]);
        EXPECT_EQ(imported["discover_source"], original["discover_source"]);
        EXPECT_EQ(imported["scenarios"], original["scenarios"]);
        EXPECT_EQ(imported["avatar"], "avatar.png");
        EXPECT_EQ(read_bytes(store.avatar_path(imported).value()),
                  read_bytes(store.avatar_path(original).value()));
        EXPECT_NE(imported["created_at"], original["created_at"]);
    }
    EXPECT_EQ(store.list_characters().size(), 3u);
    EXPECT_TRUE(entries_of(app.root() / "tmp").empty()) << "the temporary portrait is removed";
}

TEST_F(CharacterPackageTest, PortraitBytesThatLookLikeAnArchiveEndStillImport) {
    // Incompressible bytes are stored as they are, so the end-of-directory signature followed
    // by huge counts appears inside the package, well before its real end record.
    std::mt19937 random(8);
    std::string portrait(40 * 1024, '\0');
    for (char& byte : portrait) {
        byte = static_cast<char>(random());
    }
    const std::string fake_end = std::string("PK\x05\x06") + std::string(18, '\xff');
    portrait.replace(30 * 1024, fake_end.size(), fake_end);
    write_bytes(app.root() / "in" / "noise.png", portrait);
    const auto original =
        store.save_character({{"name", "Noise"}}, app.root() / "in" / "noise.png");
    const fs::path package = store.export_package(original["id"], path("noise"));
    const std::string bytes = read_bytes(package);
    const auto found = bytes.find(fake_end);
    ASSERT_NE(found, std::string::npos);
    ASSERT_LE(bytes.size() - found, 22u + 0xffff) << "the fake record lies where the end is sought";

    const auto imported = store.import_package(package);
    EXPECT_EQ(read_bytes(store.avatar_path(imported).value()), portrait);
}

TEST_F(CharacterPackageTest, DeclaredAvatarWithoutMemberImportsWithoutPortrait) {
    make_zip(path("p.zip"), {{"character.json", R"({"name": "P", "avatar": "avatar.gif"})"},
                             {"other.gif", "GIF"}});
    const auto imported = store.import_package(path("p.zip"));
    EXPECT_EQ(imported["avatar"], "avatar.gif");
    EXPECT_FALSE(store.avatar_path(imported).has_value());
    EXPECT_EQ(entries_of(imported["_folder"].get<std::string>()),
              (std::vector<std::string>{"character.json"}));
}

// Found by fuzzing: the record file counted as the portrait, and the export then failed.
TEST_F(CharacterPackageTest, AvatarNamingTheRecordFileIsNoPortrait) {
    make_zip(path("self.zip"),
             {{"character.json", R"({"name": "Self", "avatar": "character.json"})"}});
    const auto imported = store.import_package(path("self.zip"));
    EXPECT_FALSE(store.avatar_path(imported).has_value());
    const auto again = store.import_package(store.export_package(imported["id"], path("again")));
    EXPECT_EQ(again["name"], "Self");
    EXPECT_EQ(again["avatar"], "character.json");
}

TEST_F(CharacterPackageTest, PortraitMemberIsStoredUnderTheMappedName) {
    make_zip(path("p.zip"), {{"character.json", R"({"name": "P", "avatar": "Portrait.BMP"})"},
                             {"Portrait.BMP", "BM-bytes"}});
    const auto imported = store.import_package(path("p.zip"));
    EXPECT_EQ(imported["avatar"], "avatar.img");
    EXPECT_EQ(read_bytes(store.avatar_path(imported).value()), "BM-bytes");
}

TEST_F(CharacterPackageTest, BadPackagesGiveClearErrorsAndAddNothing) {
    write_bytes(path("text.quellor-character"), "just some text, not an archive at all");
    write_bytes(path("empty.quellor-character"), "");
    make_zip(path("nojson.quellor-character"), {{"avatar.png", "x"}});
    make_zip(path("nested.quellor-character"), {{"pkg/character.json", "{}"}});
    make_zip(path("badjson.quellor-character"), {{"character.json", "{\"name\": "}});
    make_zip(path("list.quellor-character"), {{"character.json", "[1, 2]"}});
    make_zip(path("latin1.quellor-character"), {{"character.json", "{\"name\": \"\xe9\"}"}});
    expect_refused({
        {"text.quellor-character", "This is not a valid Quellor character package."},
        {"empty.quellor-character", "This is not a valid Quellor character package."},
        {"nojson.quellor-character", "Package does not contain character.json."},
        {"nested.quellor-character", "Package does not contain character.json."},
        {"badjson.quellor-character", "The package's character.json is not valid JSON."},
        {"list.quellor-character", "The package's character.json does not describe a character."},
        {"latin1.quellor-character", "The package's character.json is not UTF-8 text."},
    });
    EXPECT_NE(import_error(path("missing.quellor-character")).find("missing.quellor-character"),
              std::string::npos);
}

TEST_F(CharacterPackageTest, HostilePackagesAreRefusedCleanly) {
    const std::string json = R"({"name": "Evil", "avatar": "../evil"})";
    const std::pair<const char*, const char*> unsafe_names[] = {
        {"climb.zip", "../evil"},
        {"absolute.zip", "/tmp/evil"},
        {"nested-climb.zip", "a/../../evil"},
        {"backslash.zip", "..\\evil"},
        {"drive.zip", "C:evil"},
        {"root-backslash.zip", "\\evil"},
    };
    for (const auto& [file, name] : unsafe_names) {
        make_zip(path(file), {{"character.json", json}, {name, "payload"}});
    }
    // A definition that inflates to more than any character needs.
    make_zip(path("bomb.zip"), {{"character.json", std::string(17 * 1024 * 1024, ' ')}});
    std::vector<MemberSpec> many{{"character.json", R"({"name": "Many"})"}};
    for (int i = 0; i < 3000; ++i) {
        many.push_back({"m" + std::to_string(i), ""});
    }
    make_zip(path("many.zip"), many);
    // The directory claims a gigantic member: the declared size is patched after writing.
    make_zip(path("lying.zip"), {{"character.json", R"({"name": "Liar"})"}});
    std::string lying = read_bytes(path("lying.zip"));
    const auto central = lying.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    lying.replace(central + 24, 4, "\xff\xff\xff\x7f");
    write_bytes(path("lying.zip"), lying);

    for (const auto& [file, name] : unsafe_names) {
        EXPECT_EQ(import_error(path(file)),
                  "This character package contains a file name that is not allowed.")
            << name;
    }
    expect_refused({
        {"bomb.zip", "This character package is too large to import."},
        {"many.zip", "This character package is too large to import."},
    });
    const std::string lying_error = import_error(path("lying.zip"));
    EXPECT_TRUE(lying_error == "This character package is too large to import." ||
                lying_error == "This is not a valid Quellor character package.")
        << lying_error;
    expect_refused({});
    EXPECT_FALSE(fs::exists(app.root() / "evil"));
    EXPECT_FALSE(fs::exists(app.app_dir() / "evil"));
}

}  // namespace
}  // namespace quellor::store
