#include <functional>

#include <zlib.h>

#include <gtest/gtest.h>

#include "config/base64.h"
#include "store/character_card.h"
#include "store/character_files.h"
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
using testing::read_bytes;
using testing::write_bytes;

const fs::path kFixtures = fs::path(QUELLOR_FIXTURES_DIR) / "cards";

std::string fixture(const std::string& name) {
    return read_bytes(kFixtures / name);
}

// A PNG built by hand, independent of the code under test.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
}
std::string text_chunk(const std::string& keyword, const std::string& text) {
    return chunk("tEXt", keyword + std::string(1, '\0') + text);
}
std::string itxt_chunk(const std::string& keyword, const std::string& text) {
    return chunk("iTXt", keyword + std::string("\0\0\0en\0\0", 7) + text);
}
// A 1x1 grey picture with the given chunks before IEND.
std::string png_with(const std::string& extra) {
    std::string idat_raw("\0\x80\x80\x80", 4);
    uLongf size = compressBound(4);
    std::string idat(size, '\0');
    compress(reinterpret_cast<Bytef*>(idat.data()), &size,
             reinterpret_cast<const Bytef*>(idat_raw.data()), 4);
    idat.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5)) +
           chunk("IDAT", idat) + extra + chunk("IEND", "");
}
const std::string kPlainPng = png_with("");

std::string b64(const std::string& text) {
    return config::base64_encode(text);
}

// The text chunks of a PNG as keyword -> text, read by hand.
std::map<std::string, std::string> text_chunks(const std::string& png) {
    std::map<std::string, std::string> out;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::uint32_t length = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const std::string type = png.substr(at + 4, 4);
        const std::string data = png.substr(at + 8, length);
        if (type == "tEXt") {
            const auto nul = data.find('\0');
            out[data.substr(0, nul)] = data.substr(nul + 1);
        }
        at += 12 + length;
    }
    return out;
}

Json card_in(const std::string& png, const std::string& keyword) {
    const auto chunks = text_chunks(png);
    const auto it = chunks.find(keyword);
    return it == chunks.end() ? Json() : Json::parse(*config::base64_decode(it->second));
}

// Record keys that belong to this computer's copy, not to the character.
Json definition(Json record) {
    for (const char* key :
         {"id", "_folder", "avatar", "created_at", "updated_at", "publishing", "discover_stats"}) {
        record.erase(key);
    }
    return record;
}

class CharacterCardTest : public ::testing::Test {
  protected:
    fs::path in(const std::string& name, const std::string& bytes) const {
        const fs::path p = app.root() / "in" / name;
        write_bytes(p, bytes);
        return p;
    }
    fs::path out(const std::string& name) const { return app.root() / "out" / name; }
    std::string import_error(const fs::path& file) const {
        try {
            import_character_file(store, file);
        } catch (const config::UserError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("foreign error: ") + e.what();
        }
        return "no error";
    }
    std::string portrait_of(const Json& record) const {
        const auto path = store.avatar_path(record);
        return path ? read_bytes(*path) : std::string();
    }

    testing::TempAppData app;
    testing::ScopedEnv tmpdir{"TMPDIR", (app.root() / "tmp").string()};
    CharacterStore store;
    bool made_tmp =
        fs::create_directories(app.root() / "tmp") && fs::create_directories(app.root() / "out");
};

TEST_F(CharacterCardTest, ImportsRealWorldShapedCards) {
    const std::string v2 = fixture("v2_full.json");
    const std::string v3 = fixture("v3_full.json");
    Json v3_renamed = Json::parse(v2);
    v3_renamed["data"]["name"] = "Name from the V2 chunk";
    const std::string icon = png_with(text_chunk("Comment", "icon"));
    const fs::path charx = app.root() / "in" / "ilse.charx";
    Json v3_charx = Json::parse(v3);
    v3_charx["data"]["assets"] = Json::parse(
        R"([{"type": "background", "uri": "embeded://assets/bg/sea.png", "name": "sea", "ext": "png"},
            {"type": "icon", "uri": "embeded://assets/icon/other.png", "name": "other", "ext": "png"},
            {"type": "icon", "uri": "embeded://assets/icon/main.png", "name": "main", "ext": "png"}])");
    fs::create_directories(charx.parent_path());
    make_zip(charx, {{"card.json", v3_charx.dump()},
                     {"assets/bg/sea.png", "sea"},
                     {"assets/icon/other.png", "other"},
                     {"assets/icon/main.png",
                      png_with(text_chunk("Comment", "icon") + text_chunk("chara", b64("{}")))},
                     {"module.risum", "binary"}});

    const struct {
        const char* label;
        fs::path file;
        const char* name;
        std::size_t scenarios;
        std::size_t examples;
        std::string portrait;  // expected bytes; empty for none
    } cases[] = {
        {"V2 JSON", in("maren.json", v2), "Maren Holt", 3, 2, ""},
        {"V2 PNG", in("maren.png", png_with(text_chunk("chara", b64(v2)))), "Maren Holt", 3, 2,
         kPlainPng},
        {"V3 PNG with both chunks",
         in("ilse.png",
            png_with(text_chunk("chara", b64(v3_renamed.dump())) + text_chunk("ccv3", b64(v3)))),
         "Captain Ilse Varga", 2, 1, kPlainPng},
        {"V3 PNG in iTXt", in("ilse-itxt.png", png_with(itxt_chunk("ccv3", b64(v3)))),
         "Captain Ilse Varga", 2, 1, kPlainPng},
        {"CHARX", charx, "Captain Ilse Varga", 2, 1, icon},
        {"missing optional fields", in("pip.json", fixture("v2_minimal.json")), "Pip", 1, 0, ""},
        {"V1 JSON", in("tom.json", fixture("v1.json")), "Old Tom", 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Json record = import_character_file(store, c.file);
        EXPECT_EQ(record.value("name", ""), c.name);
        EXPECT_EQ(record["scenarios"].size(), c.scenarios);
        EXPECT_EQ(record.value("example_dialogue", Json::array()).size(), c.examples);
        EXPECT_EQ(portrait_of(record), c.portrait);
        EXPECT_EQ(record["publishing"]["status"], "private");
        EXPECT_EQ(store.get_character(record["id"]).value(), record);
    }
    EXPECT_EQ(store.list_characters().size(), std::size(cases));
    EXPECT_TRUE(entries_of(app.root() / "tmp").empty());
}

TEST_F(CharacterCardTest, MapsCardFieldsOntoTheRecord) {
    const Json record = import_character_file(store, in("maren.json", fixture("v2_full.json")));
    const Json data = Json::parse(fixture("v2_full.json"))["data"];
    EXPECT_EQ(record["description"], data["description"]);
    EXPECT_EQ(record["personality"], data["personality"]);
    EXPECT_EQ(record["opening_message"], data["first_mes"]);
    EXPECT_EQ(record["tags"], data["tags"]);
    EXPECT_EQ(record["creator_notes"], data["creator_notes"]);
    const Json& scenarios = record["scenarios"];
    EXPECT_EQ(scenarios[0]["opening_message"], data["first_mes"]);
    EXPECT_EQ(scenarios[1]["opening_message"], data["alternate_greetings"][0]);
    EXPECT_EQ(scenarios[2]["opening_message"], data["alternate_greetings"][1]);
    for (const auto& scenario : scenarios) {
        EXPECT_EQ(scenario["setup"], data["scenario"]);
        EXPECT_FALSE(scenario.value("id", "").empty());
        EXPECT_FALSE(scenario.value("title", "").empty());
    }
    EXPECT_EQ(record["example_dialogue"], Json::parse(R"([{"user": "Is the light always on?",
                               "character": "Every night for thirty years."},
                              {"user": "Do you get lonely?",
                               "character": "The gulls talk enough.\n*She smiles.*"}])"));
    const Json& extras = record[std::string(CARD_EXTRAS_KEY)];
    for (const char* key : {"system_prompt", "post_history_instructions", "character_book",
                            "creator", "character_version", "extensions"}) {
        EXPECT_EQ(extras[key], data[key]) << key;
    }
}

TEST_F(CharacterCardTest, ExportKeepsUnknownFieldsAndExtensions) {
    const Json imported = import_character_file(store, in("ilse.json", fixture("v3_full.json")));
    const Json data = Json::parse(fixture("v3_full.json"))["data"];
    const fs::path png =
        export_character_file(store, imported["id"], CharacterFileFormat::CardV3Png, out("ilse"));
    EXPECT_EQ(png, out("ilse.png"));
    const std::string bytes = read_bytes(png);
    const Json v3 = card_in(bytes, "ccv3");
    const Json v2 = card_in(bytes, "chara");
    EXPECT_EQ(v3["spec"], "chara_card_v3");
    EXPECT_EQ(v3["spec_version"], "3.0");
    EXPECT_EQ(v2["spec"], "chara_card_v2");
    EXPECT_EQ(v2["spec_version"], "2.0");
    for (const char* key :
         {"name", "description", "personality", "scenario", "first_mes", "mes_example",
          "creator_notes", "alternate_greetings", "tags", "creator", "character_version",
          "group_only_greetings", "nickname", "creator_notes_multilingual", "source",
          "creation_date", "modification_date", "assets", "x_custom_field"}) {
        EXPECT_EQ(v3["data"][key], data[key]) << key;
    }
    EXPECT_EQ(v3["data"]["extensions"]["risuai"], data["extensions"]["risuai"]);
    EXPECT_TRUE(v3["data"]["extensions"].contains(CARD_EXTENSION_KEY));
    EXPECT_EQ(v2["data"]["x_custom_field"], data["x_custom_field"]);

    // Card -> Quellor -> card gives back what the card held.
    const Json again = import_character_file(store, png);
    EXPECT_EQ(definition(again), definition(imported));
}

TEST_F(CharacterCardTest, QuellorCharacterRoundTripsThroughBothCards) {
    const fs::path portrait = in("face.png", png_with(text_chunk("Title", "portrait")));
    const Json original = store.save_character(Json::parse(R"({
            "name": "Zoë Ålund", "category": "Fantasy",
            "description": "The user's own brief.", "summary": "A cartographer of lost islands.",
            "personality": ["curious", "stubborn"], "background": ["Born at sea.", "Lost a map."],
            "speech_style": "Short sentences.", "relationship_to_user": "Old friend.",
            "behavior_rules": ["Never lies about maps."],
            "example_dialogue": [{"user": "Where now?", "character": "North.\nAlways north."},
                                 {"character": "Odd entry", "mood": "extra key"}],
            "opening_message": "Ah, you again.",
            "scenarios": [{"id": "harbour", "title": "The harbour", "setup": "Dawn.",
                           "opening_message": "Ropes!"},
                          "not an object",
                          {"id": "scenario-2", "title": "Storm", "setup": "Night, rain.",
                           "opening_message": "Hold on!"}],
            "tags": "maps; sea, adventure", "creator_notes": "Made for testing.",
            "custom": {"kept": true}, "version": 7,
            "character_card": {"system_prompt": "Be {{char}}.", "creator": "me"}
        })"),
                                               portrait);
    for (const auto format : {CharacterFileFormat::CardV2Png, CharacterFileFormat::CardV3Png}) {
        const fs::path card = export_character_file(store, original["id"], format, out("zoe.PNG"));
        EXPECT_EQ(card, out("zoe.PNG"));
        const Json copy = import_character_file(store, card);
        EXPECT_NE(copy["id"], original["id"]);
        EXPECT_EQ(definition(copy), definition(original));
        EXPECT_EQ(portrait_of(copy), read_bytes(portrait)) << "the card chunks are not kept";

        // Other apps read the usual fields.
        const Json data = card_in(read_bytes(card), "chara")["data"];
        EXPECT_EQ(data["name"], "Zoë Ålund");
        EXPECT_EQ(data["description"],
                  "A cartographer of lost islands.\n\nBackground:\nBorn at sea.\nLost a map.\n\n"
                  "Speech style:\nShort sentences.\n\nRelationship to {{user}}:\nOld friend.\n\n"
                  "Rules:\nNever lies about maps.");
        EXPECT_EQ(data["personality"], "curious, stubborn");
        EXPECT_EQ(data["scenario"], "Dawn.");
        EXPECT_EQ(data["first_mes"], "Ropes!");
        EXPECT_EQ(data["alternate_greetings"], Json::array({"Hold on!"}));
        EXPECT_EQ(data["tags"], Json::parse(R"(["maps", "sea", "adventure"])"));
        EXPECT_EQ(data["system_prompt"], "Be {{char}}.");
        EXPECT_EQ(data["mes_example"],
                  "<START>\n{{user}}: Where now?\n{{char}}: North.\nAlways north.\n"
                  "<START>\n{{char}}: Odd entry");
    }
}

TEST_F(CharacterCardTest, CardEditedElsewhereReadsAsEdited) {
    const Json original =
        store.save_character({{"name", "Ada"}, {"summary", "Engineer."}, {"category", "Science"}});
    const std::string png = read_bytes(
        export_character_file(store, original["id"], CharacterFileFormat::CardV2Png, out("ada")));
    Json card = card_in(png, "chara");
    card["data"]["description"] = "Rewritten in another app.";
    const Json copy = import_character_file(
        store, in("ada.png", png_with(text_chunk("chara", b64(card.dump())))));
    EXPECT_EQ(copy["description"], "Rewritten in another app.");
    EXPECT_FALSE(copy.contains("summary")) << "the stale definition is not restored";
    EXPECT_FALSE(copy[std::string(CARD_EXTRAS_KEY)]
                     .value("extensions", Json::object())
                     .contains(CARD_EXTENSION_KEY));
}

TEST_F(CharacterCardTest, CardPictureWhenThePortraitIsNoPng) {
    const Json jpeg = store.save_character({{"name", "Jo"}}, in("jo.jpg", "\xFF\xD8\xFFjpeg"));
    const Json none = store.save_character({{"name", "Nobody"}});
    EXPECT_TRUE(portrait_needs_png_conversion(store, jpeg));
    EXPECT_FALSE(portrait_needs_png_conversion(store, none));

    const fs::path made =
        export_character_file(store, jpeg["id"], CharacterFileFormat::CardV3Png, out("jo.png"));
    const Json from_made = import_character_file(store, made);
    EXPECT_EQ(from_made["name"], "Jo");
    EXPECT_EQ(portrait_of(from_made).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    const fs::path given = export_character_file(store, none["id"], CharacterFileFormat::CardV2Png,
                                                 out("n.png"), kPlainPng);
    EXPECT_EQ(portrait_of(import_character_file(store, given)), kPlainPng);

    try {
        export_character_file(store, "missing", CharacterFileFormat::CardV2Png, out("x.png"));
        ADD_FAILURE();
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "Character not found.");
    }
}

TEST_F(CharacterCardTest, PackagesStillImportThroughTheSameEntry) {
    const Json original = store.save_character({{"name", "Packed"}}, in("p.png", kPlainPng));
    const fs::path package =
        export_character_file(store, original["id"], CharacterFileFormat::Package, out("packed"));
    EXPECT_EQ(package, out("packed.quellor-character"));
    const Json copy = import_character_file(store, package);
    EXPECT_EQ(copy["name"], "Packed");
    EXPECT_EQ(portrait_of(copy), kPlainPng);
    EXPECT_EQ(import_error(in("notes.quellor-character", "plain text")),
              "This is not a valid Quellor character package.");
}

TEST_F(CharacterCardTest, HostileFilesAreRefusedAndWriteNothing) {
    const std::string v2 = fixture("v2_minimal.json");
    // A real 33 MiB text chunk.
    const std::string huge = png_with(text_chunk("ccv3", std::string(33u << 20, 'A')));
    // A chunk declaring far more bytes than the file holds.
    std::string lying = png_with(text_chunk("chara", b64(v2)));
    lying.replace(lying.find("tEXt") - 4, 4, be32(0x7ffffff0));
    std::string bad_crc = png_with(text_chunk("chara", b64(v2)));
    bad_crc[bad_crc.size() - 13] ^= 1;
    const std::string truncated = kPlainPng.substr(0, kPlainPng.size() - 12);

    // CHARX archives with hostile names and sizes.
    const fs::path climb = app.root() / "in" / "climb.charx";
    const fs::path absolute = app.root() / "in" / "absolute.charx";
    const fs::path uri_climb = app.root() / "in" / "uri.charx";
    const fs::path bomb = app.root() / "in" / "bomb.charx";
    const fs::path declared = app.root() / "in" / "declared.charx";
    const fs::path no_card = app.root() / "in" / "empty.charx";
    fs::create_directories(climb.parent_path());
    const std::string card = R"({"spec": "chara_card_v3", "spec_version": "3.0", "data": {
        "name": "X", "assets": [{"type": "icon", "name": "main", "ext": "png",
                                 "uri": "embeded://../../secret.png"}]}})";
    make_zip(climb, {{"card.json", v2}, {"../evil.png", "x"}});
    make_zip(absolute, {{"card.json", v2}, {"/etc/evil", "x"}});
    make_zip(uri_climb, {{"card.json", card}});
    // 40 MiB of spaces after the JSON deflate to a few kilobytes.
    make_zip(bomb, {{"card.json", v2 + std::string(40u << 20, ' ')}});
    make_zip(no_card, {{"readme.txt", "hello"}});
    {
        // A small member whose headers declare nearly 4 GiB.
        make_zip(declared, {{"card.json", v2}, {"assets/x.bin", "tiny"}});
        std::string bytes = read_bytes(declared);
        for (const std::string& sig :
             {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
            std::size_t at = bytes.rfind(sig);
            bytes.replace(at + (sig[2] == 3 ? 22 : 24), 4, std::string(4, '\xF0'));
        }
        write_bytes(declared, bytes);
    }

    const struct {
        fs::path file;
        const char* message;
    } cases[] = {
        {in("huge.png", huge), "The PNG image carries text too large to read."},
        {in("lying.png", lying), "The PNG image is damaged."},
        {in("crc.png", bad_crc), "The PNG image is damaged."},
        {in("truncated.png", truncated), "The PNG image is damaged."},
        {in("plain.png", kPlainPng), "This PNG image does not carry a character card."},
        {in("base64.png", png_with(text_chunk("chara", "!!not base64!!"))),
         "The character card in this image is damaged: its data is not valid Base64."},
        {in("list.png", png_with(text_chunk("chara", b64("[1, 2]")))),
         "This character card does not describe a character."},
        {in("text.png", png_with(text_chunk("ccv3", b64("\"just text\"")))),
         "This character card does not describe a character."},
        {in("list.json", "[{\"name\": \"x\"}]"),
         "This character card does not describe a character."},
        {in("list2.json", "  {\"spec\": \"chara_card_v2\", \"data\": [1]}"),
         "This character card does not describe a character."},
        {in("broken.json", "{\"spec\": \"chara_card_v2\", \"data\": {"),
         "This character card is not valid JSON."},
        {in("other.json", "{\"hello\": 1}"), "This file is not a character card Quellor can read."},
        {in("typed.json", R"({"spec": "chara_card_v2", "data": {"name": 5}})"),
         "This character card is damaged: \"name\" is not text."},
        {in("greetings.json",
            R"({"spec": "chara_card_v3", "data": {"alternate_greetings": "hi"}})"),
         "This character card is damaged: \"alternate_greetings\" is not a list of texts."},
        {in("latin1.json", "{\"name\": \"\xE9\", \"first_mes\": \"\"}"),
         "This character card is not UTF-8 text."},
        {in("picture.png", "GIF89a not a png"),
         "This file is neither a Quellor character package nor a character card."},
        {climb, "This character card contains a file name that is not allowed."},
        {absolute, "This character card contains a file name that is not allowed."},
        {uri_climb, "This character card contains a file name that is not allowed."},
        {bomb, "This character card is too large to import."},
        {declared, "This character card is too large to import."},
        {no_card, "Package does not contain character.json."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_error(c.file), c.message) << c.file.filename();
    }
    EXPECT_TRUE(entries_of(app.app_dir() / "characters").empty());
    EXPECT_TRUE(entries_of(app.root() / "tmp").empty());
}

TEST_F(CharacterCardTest, ReadsTheOlderCardForms) {
    const std::string v1_no_greeting =
        R"({"name": "Old Tom", "description": "A retired sailor.", "personality": "gruff",
            "scenario": "A harbour tavern.", "mes_example": "<START>\n<USER>: Hi\n<BOT>: Hm."})";
    const std::string flat =
        R"({"char_name": "Pell", "char_persona": "{{char}} mends nets.",
            "world_scenario": "A quay at dawn.", "char_greeting": "*Pell nods at {{user}}.*",
            "example_dialogue": "<START>\n{{user}}: Busy?\n{{char}}: Always.",
            "personality": "quiet"})";
    const std::string flat_no_examples =
        R"({"char_name": "Ruth", "char_persona": "A ferry pilot.", "char_greeting": "Aboard!"})";
    const struct {
        const char* label;
        std::string file_name;
        std::string card;
        const char* name;
        const char* description;
        const char* personality;
        const char* setup;
        const char* opening;  // of the first scenario; nullptr for no scenario
        std::size_t examples;
    } cases[] = {
        {"V1 without first_mes", "tom", v1_no_greeting, "Old Tom", "A retired sailor.", "gruff",
         "A harbour tavern.", "", 1},
        {"flat form", "pell", flat, "Pell", "{{char}} mends nets.", "quiet", "A quay at dawn.",
         "*Pell nods at {{user}}.*", 1},
        {"flat form without examples", "ruth", flat_no_examples, "Ruth", "A ferry pilot.", "", "",
         "Aboard!", 0},
    };
    for (const auto& c : cases) {
        for (const bool png : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (png ? " in a PNG" : " as JSON"));
            const fs::path file =
                png ? in(c.file_name + ".png", png_with(text_chunk("chara", b64(c.card))))
                    : in(c.file_name + ".json", c.card);
            const Json record = import_character_file(store, file);
            EXPECT_EQ(record.value("name", ""), c.name);
            EXPECT_EQ(record.value("description", ""), c.description);
            EXPECT_EQ(record.value("personality", ""), c.personality);
            ASSERT_EQ(record["scenarios"].size(), 1u);
            EXPECT_EQ(record["scenarios"][0]["setup"], c.setup);
            EXPECT_EQ(record["scenarios"][0]["opening_message"], c.opening);
            EXPECT_EQ(record.value("example_dialogue", Json::array()).size(), c.examples);
            // The old keys are read, not carried along as unknown fields.
            const Json extras = record.value(std::string(CARD_EXTRAS_KEY), Json::object());
            for (const char* key : {"char_name", "char_persona", "world_scenario", "char_greeting",
                                    "example_dialogue"}) {
                EXPECT_FALSE(extras.contains(key)) << key;
            }
        }
    }

    const struct {
        const char* file;
        std::string text;
        const char* message;
    } refused[] = {
        {"name-only.json", R"({"name": "Just a name"})",
         "This file is not a character card Quellor can read."},
        {"flat-typed.json", R"({"char_name": "Pell", "char_greeting": ["hi"]})",
         "This character card is damaged: \"char_greeting\" is not text."},
        {"flat-name.json", R"({"char_name": 7, "char_persona": "x"})",
         "This character card is damaged: \"char_name\" is not text."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(import_error(in(c.file, c.text)), c.message) << c.file;
    }
}

// What the strict V2 and V3 schemas find wrong with a card; empty when it is valid.
std::vector<std::string> strict_schema_faults(const Json& card, bool v3) {
    std::vector<std::string> faults;
    const auto expect = [&](const Json& object, const std::string& where, const char* key,
                            bool (Json::*kind)() const noexcept) {
        if (!object.contains(key) || !(object[key].*kind)()) {
            faults.push_back(where + key);
        }
    };
    const auto texts = [&](const Json& object, const std::string& where, const char* key) {
        expect(object, where, key, &Json::is_array);
        if (object.contains(key) && object[key].is_array()) {
            for (const Json& item : object[key]) {
                if (!item.is_string()) {
                    faults.push_back(where + key + "[]");
                }
            }
        }
    };
    if (card.value("spec", "") != (v3 ? "chara_card_v3" : "chara_card_v2") ||
        card.value("spec_version", "") != (v3 ? "3.0" : "2.0")) {
        faults.push_back("spec");
    }
    const Json data = card.value("data", Json());
    for (const char* key : {"name", "description", "personality", "scenario", "first_mes",
                            "mes_example", "creator_notes", "system_prompt",
                            "post_history_instructions", "creator", "character_version"}) {
        expect(data, "data.", key, &Json::is_string);
    }
    texts(data, "data.", "alternate_greetings");
    texts(data, "data.", "tags");
    expect(data, "data.", "extensions", &Json::is_object);
    if (v3) {
        texts(data, "data.", "group_only_greetings");
    }
    if (data.contains("character_book")) {
        const Json& book = data["character_book"];
        expect(book, "book.", "extensions", &Json::is_object);
        expect(book, "book.", "entries", &Json::is_array);
        for (const Json& entry : book.value("entries", Json::array())) {
            texts(entry, "entry.", "keys");
            expect(entry, "entry.", "content", &Json::is_string);
            expect(entry, "entry.", "extensions", &Json::is_object);
            expect(entry, "entry.", "enabled", &Json::is_boolean);
            expect(entry, "entry.", "insertion_order", &Json::is_number);
            if (v3) {
                expect(entry, "entry.", "use_regex", &Json::is_boolean);
            }
        }
    }
    return faults;
}

TEST_F(CharacterCardTest, ExportsMeetTheStrictSchema) {
    // A lorebook as hand-written cards carry it: no extensions, entries missing required fields.
    const Json bare = Json::parse(R"({"spec": "chara_card_v2", "spec_version": "2.0", "data": {
        "name": "Sable", "first_mes": "Hm?",
        "character_book": {"scan_depth": 3, "entries": [
            {"keys": ["ink"], "content": "Ink is precious."},
            {"content": "Always true.", "constant": true, "extensions": {"x": 1}},
            {"keys": ["quill"], "content": "Off.", "enabled": false, "insertion_order": 4}]}}})");
    const Json no_entries = Json::parse(R"({"spec": "chara_card_v2", "data": {
        "name": "Brim", "character_book": {"name": "Empty"}}})");
    const Json made_here = store.save_character({{"name", "Nell"}, {"summary", "Kind."}});
    const Json from_v1 = import_character_file(store, in("tom.json", fixture("v1.json")));
    const Json from_full = import_character_file(store, in("maren.json", fixture("v2_full.json")));
    const Json from_v3 = import_character_file(store, in("ilse.json", fixture("v3_full.json")));
    const Json from_bare = import_character_file(store, in("sable.json", bare.dump()));
    const Json from_no_entries = import_character_file(store, in("brim.json", no_entries.dump()));
    // The stored lorebook stays as the card had it.
    EXPECT_EQ(from_bare[std::string(CARD_EXTRAS_KEY)]["character_book"],
              bare["data"]["character_book"]);

    for (const Json* record :
         {&made_here, &from_v1, &from_full, &from_v3, &from_bare, &from_no_entries}) {
        for (const auto format : {CharacterFileFormat::CardV2Png, CharacterFileFormat::CardV3Png}) {
            const bool v3 = format == CharacterFileFormat::CardV3Png;
            SCOPED_TRACE(record->value("name", "") + (v3 ? " V3" : " V2"));
            const std::string png =
                read_bytes(export_character_file(store, (*record)["id"], format, out("c.png")));
            EXPECT_EQ(strict_schema_faults(card_in(png, "chara"), false),
                      std::vector<std::string>());
            if (v3) {
                EXPECT_EQ(strict_schema_faults(card_in(png, "ccv3"), true),
                          std::vector<std::string>());
            }
            // Reading the export back gives the character exactly, its lorebook included.
            const Json again = import_character_file(store, in("again.png", png));
            EXPECT_EQ(definition(again), definition(*record));
        }
    }

    // A lorebook that already meets the schema is written as it came.
    const Json full_book = Json::parse(fixture("v2_full.json"))["data"]["character_book"];
    const std::string v2_png = read_bytes(export_character_file(
        store, from_full["id"], CharacterFileFormat::CardV2Png, out("maren.png")));
    EXPECT_EQ(card_in(v2_png, "chara")["data"]["character_book"].dump(), full_book.dump());
    // The filled-in fields read as their absence did.
    const Json exported_bare =
        card_in(read_bytes(export_character_file(store, from_bare["id"],
                                                 CharacterFileFormat::CardV3Png, out("sable.png"))),
                "ccv3")["data"]["character_book"];
    EXPECT_EQ(exported_bare["entries"][0],
              Json::parse(R"({"keys": ["ink"], "content": "Ink is precious.", "extensions": {},
                              "enabled": true, "insertion_order": 0, "use_regex": false})"));
    EXPECT_EQ(exported_bare["entries"][2]["enabled"], false);
    EXPECT_EQ(exported_bare["entries"][1]["extensions"], Json({{"x", 1}}));
}

TEST(CardExamplesTest, ParsesTheTextForms) {
    const struct {
        const char* text;
        const char* parsed;
        bool formats_back;
    } cases[] = {
        {"", "[]", true},
        {"<START>\n{{user}}: Hi\n{{char}}: Hello", R"([{"user": "Hi", "character": "Hello"}])",
         true},
        {"<start>\r\n{{User}}:Hi\r\n{{Char}}:  Hello\r\n",
         R"([{"user": "Hi", "character": "Hello"}])", false},
        {"<START>\n{{user}}: A\n{{char}}: B\n{{user}}: C\n{{char}}: D",
         R"([{"user": "A", "character": "B"}, {"user": "C", "character": "D"}])", false},
        {"<START>\n{{char}}: Alone\n<START>\n{{user}}: Unanswered",
         R"([{"user": "", "character": "Alone"}, {"user": "Unanswered", "character": ""}])", false},
        {"Preamble that belongs to no one\n<START>\n<USER>: Hi\n<BOT>: Line one\nLine two",
         R"([{"user": "Hi", "character": "Line one\nLine two"}])", false},
    };
    for (const auto& c : cases) {
        const Json parsed = parse_card_examples(c.text);
        EXPECT_EQ(parsed, Json::parse(c.parsed)) << c.text;
        EXPECT_EQ(format_card_examples(parsed) == c.text, c.formats_back) << c.text;
        EXPECT_EQ(parse_card_examples(format_card_examples(parsed)), parsed) << c.text;
    }
}

TEST(CharacterFilesTest, SuggestedNamesMakeOneHyphenPerRun) {
    const struct {
        Json character;
        std::string file;
    } cases[] = {
        {{{"name", "Nell Harrow"}}, "Nell-Harrow.quellor-character"},
        {{{"name", "Ch\u00e9ri\u00e9\u00e8 Zo\u00eb"}}, "Ch-ri-Zo.quellor-character"},
        {{{"name", "\u00c9lodie!"}}, "lodie.quellor-character"},
        {{{"name", "a_b-c"}}, "a_b-c.quellor-character"},
        {{{"name", "\u00e9\u00e9"}}, "character.quellor-character"},
        {{{"name", nullptr}}, "character.quellor-character"},
        {{{"name", ""}}, "character.quellor-character"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suggested_export_file_name(c.character, CharacterFileFormat::Package), c.file)
            << c.character.dump();
    }
}

TEST(CharacterFilesTest, SuggestedNamesAndFilters) {
    EXPECT_EQ(suggested_export_file_name({{"name", "Zoë  Ålund!"}}, CharacterFileFormat::CardV2Png),
              "Zo-lund.png");
    EXPECT_EQ(suggested_export_file_name(Json::object(), CharacterFileFormat::Package),
              "character.quellor-character");
    EXPECT_EQ(suggested_export_file_name({{"name", "!!"}}, CharacterFileFormat::CardV3Png),
              "character.png");
    EXPECT_EQ(export_file_filters(CharacterFileFormat::Package)[0].patterns, "*.quellor-character");
    EXPECT_EQ(dialog_filter_text(export_file_filters(CharacterFileFormat::CardV3Png)),
              "Character Card V3 (PNG) (*.png);;All files (*.*)");
}

}  // namespace
}  // namespace quellor::store
