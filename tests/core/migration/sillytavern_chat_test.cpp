#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/clock.h"
#include "migration/sillytavern_chat.h"
#include "support/test_env.h"

namespace quellor::migration {
namespace {

using config::Json;
using namespace std::chrono;

// Dates without an offset are local time; the tests read them in UTC.
class UtcZone : public ::testing::Test {
  protected:
    UtcZone() : tz_("TZ", "UTC") { tzset(); }
    ~UtcZone() override { tzset(); }

  private:
    testing::ScopedEnv tz_;
};

using ChatDateTest = UtcZone;

TEST_F(ChatDateTest, ReadsTheFormsTheFilesCarry) {
    const struct {
        Json value;
        std::optional<std::string> expected;  // ISO text in UTC; none: unreadable
    } cases[] = {
        {"July 4, 2024 3:01pm", "2024-07-04T15:01:00+00:00"},
        {"Jul 4, 2024 11:59 PM", "2024-07-04T23:59:00+00:00"},
        {"July 4, 2024 12:05am", "2024-07-04T00:05:00+00:00"},
        {"December 31, 2023 12:00:30 pm", "2023-12-31T12:00:30+00:00"},
        {"2024-07-04T15:01:02.250Z", "2024-07-04T15:01:02.250000+00:00"},
        {"2024-08-01T20:00:00+02:00", "2024-08-01T18:00:00+00:00"},
        {"2024-08-01T20:00:00-0130", "2024-08-01T21:30:00+00:00"},
        {"2024-07-04 15:01:02", "2024-07-04T15:01:02+00:00"},
        {"2024-07-04 @15h 01m 02s 123ms", "2024-07-04T15:01:02.123000+00:00"},
        {"2024-7-4 @9h 5m 0s 0ms", "2024-07-04T09:05:00+00:00"},
        {1720105260000, "2024-07-04T15:01:00+00:00"},
        {"1720105260000", "2024-07-04T15:01:00+00:00"},
        {1720105260, "2024-07-04T15:01:00+00:00"},
        {"not a date", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {-5, std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"July 32, 2024 1:00pm", std::nullopt},
        {"July 4, 2024 13:00pm", std::nullopt},
        {"2024-07-04T15:01:02Zjunk", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"4048-07-05T09:00:00.000Z", std::nullopt},  // past what the clock holds
        {9e12, std::nullopt},
        {17201700599, std::nullopt},  // seconds, as late
    };
    for (const auto& c : cases) {
        const auto parsed = parse_chat_date(c.value);
        if (!c.expected) {
            EXPECT_FALSE(parsed.has_value()) << c.value.dump();
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << c.value.dump();
        EXPECT_EQ(config::iso_timestamp(*parsed), *c.expected) << c.value.dump();
    }
}

TEST(ChatParseTest, ReadsHeaderMessagesChosenSwipesAndLeavesOutHiddenLines) {
    const std::string text =
        "\xEF\xBB\xBF{\"user_name\":\"Ann\",\"character_name\":\"Seraphina\","
        "\"create_date\":\"2024-07-04 @15h 01m 00s 000ms\",\"chat_metadata\":{}}\r\n"
        "{\"name\":\"Seraphina\",\"is_user\":false,\"mes\":\"Hello.\",\"send_date\":1720105260000}"
        "\r\n"
        "\n"
        "{\"name\":\"Ann\",\"is_user\":true,\"mes\":\"Hi!\"}\n"
        "{\"name\":\"System\",\"is_user\":false,\"is_system\":true,\"mes\":\"A note.\"}\n"
        "{\"name\":\"Ann\",\"is_user\":true,\"is_system\":true,\"mes\":\"Hidden words.\"}\n"
        "{\"name\":\"Seraphina\",\"mes\":\"B\",\"swipes\":[\"A\",\"B\",\"C\"],\"swipe_id\":2}\n"
        "{\"name\":\"Seraphina\",\"mes\":\"Kept\",\"swipes\":[\"A\"],\"swipe_id\":7}\n"
        "{\"name\":\"Seraphina\",\"mes\":\"   \"}";
    const ChatFile chat = parse_chat(text);
    EXPECT_EQ(chat.user_name, "Ann");
    EXPECT_EQ(chat.character_name, "Seraphina");
    ASSERT_TRUE(chat.created_at.has_value());
    ASSERT_EQ(chat.lines.size(), 4u);
    EXPECT_EQ(chat.lines[0].text, "Hello.");
    EXPECT_FALSE(chat.lines[0].is_user);
    ASSERT_TRUE(chat.lines[0].sent_at.has_value());
    EXPECT_EQ(chat.lines[1].text, "Hi!");
    EXPECT_TRUE(chat.lines[1].is_user);
    EXPECT_FALSE(chat.lines[1].sent_at.has_value());
    EXPECT_EQ(chat.lines[2].text, "C");     // the chosen swipe
    EXPECT_EQ(chat.lines[3].text, "Kept");  // a swipe index out of range keeps the message
    EXPECT_EQ(chat.hidden_lines, 3u);       // two system lines and a blank message
    EXPECT_EQ(chat.digest.size(), 64u);
}

TEST(ChatParseTest, RefusesFilesThatAreNoChatWithTheLineAtFault) {
    const std::string header = "{\"user_name\":\"Ann\",\"character_name\":\"Pip\"}\n";
    const struct {
        std::string text;
        std::string message_part;
    } cases[] = {
        {"", "The file is empty"},
        {"\n\n", "The file is empty"},
        {"{\"name\":\"Pip\",\"mes\":\"Hi\"}\n", "no chat header"},
        {"[1, 2]\n", "Line 1 is not a JSON object"},
        {header + "{\"mes\": \"Hi\"\n", "Line 2 is not a JSON object"},
        {header + "{\"mes\":\"ok\"}\nnot json at all\n", "Line 3 is not a JSON object"},
        {header + "{\"mes\": 5}\n", "Line 2 has a \"mes\" that is not text"},
        {header + "{\"mes\": \"Hi\", \"is_user\": \"yes\"}\n", "Line 2 has an \"is_user\""},
        {header + "{\"mes\": \"Hi\", \"is_system\": 1}\n", "Line 2 has an \"is_system\""},
        {header + "{\"mes\": \"Hi\", \"name\": [\"Pip\"]}\n", "Line 2 has a \"name\""},
        {header + "{\"mes\": \"Hi\", \"swipes\": {\"0\": \"Hi\"}}\n", "\"swipes\" that are not"},
        {"{\"user_name\": 3, \"character_name\": \"Pip\"}\n", "\"user_name\" that is not text"},
        {header + "{\"mes\": \"\xC3\x28\"}\n", "Line 2 is not a JSON object"},
        {header + std::string(600, '[') + "\n", "Line 2 is not a JSON object"},
    };
    for (const auto& c : cases) {
        try {
            (void)parse_chat(c.text);
            ADD_FAILURE() << "accepted: " << c.text.substr(0, 80);
        } catch (const ImportError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << error.what();
        }
    }
}

// JavaScript writes half of a cut emoji as a lone surrogate escape: it becomes U+FFFD and the
// chat still imports.
TEST(ChatParseTest, ALoneSurrogateEscapeBecomesAReplacementCharacter) {
    const std::string header = "{\"user_name\":\"Ann\",\"character_name\":\"Pip\"}\n";
    const struct {
        const char* mes;  // as written in the file
        const char* text;
    } cases[] = {
        {R"(cut \ud83d here)", "cut \uFFFD here"},
        {R"(\uDE00 first)", "\uFFFD first"},
        {R"(at the end \ud83d)", "at the end \uFFFD"},
        {R"(two \ud83d\ud83d)", "two \uFFFD\uFFFD"},
        {R"(whole \ud83d\ude00 pair \ud83d)", "whole \U0001F600 pair \uFFFD"},
        {R"(escaped \\ud83d text \ud83d)", "escaped \\ud83d text \uFFFD"},
    };
    for (const auto& c : cases) {
        const std::string text = header + "{\"mes\":\"ok\"}\n{\"mes\":\"" + c.mes + "\"}\n";
        try {
            const ChatFile chat = parse_chat(text);
            ASSERT_EQ(chat.lines.size(), 2u) << c.mes;
            EXPECT_EQ(chat.lines[1].text, c.text) << c.mes;
        } catch (const ImportError& error) {
            ADD_FAILURE() << c.mes << ": " << error.what();
        }
    }
}

// A file is read in pieces; lines that cross a piece's end, CRLF endings and a last line
// without its newline read as the same chat as the whole text does.
TEST(ChatParseTest, AFileReadInPiecesReadsAsTheWholeText) {
    const testing::TempAppData data;
    std::string text = "\xEF\xBB\xBF{\"user_name\":\"Ann\",\"character_name\":\"Pip\"}\r\n";
    for (const std::size_t size : {std::size_t(70000), std::size_t(10), std::size_t(140000)}) {
        text += Json{{"mes", std::string(size, 'x')}, {"is_user", size == 10}}.dump() + "\r\n";
    }
    text += "{\"mes\":\"last\"}";
    const std::filesystem::path path = data.root() / "chat.jsonl";
    std::ofstream(path, std::ios::binary) << text;

    const ChatFile whole = parse_chat(text);
    const ChatFile read = read_chat_file(path);
    ASSERT_EQ(whole.lines.size(), 4u);
    ASSERT_EQ(read.lines.size(), whole.lines.size());
    for (std::size_t i = 0; i < whole.lines.size(); ++i) {
        EXPECT_EQ(read.lines[i].text, whole.lines[i].text) << i;
        EXPECT_EQ(read.lines[i].is_user, whole.lines[i].is_user) << i;
    }
    EXPECT_EQ(read.lines[3].text, "last");
    EXPECT_EQ(read.character_name, "Pip");
    EXPECT_EQ(read.digest, whole.digest);
    EXPECT_EQ(file_digest(path, MAX_CHAT_FILE_BYTES, "too large"), whole.digest);
}

TEST_F(ChatDateTest, AnExportReadsBackAsTheSameChat) {
    ChatExport chat;
    chat.title = "Glade";
    chat.user_name = "Björn";
    chat.character_name = "Zoë Ålund";
    chat.created_at = "2024-08-01T18:00:00+00:00";
    chat.messages = {
        {false, "Zoë Ålund", "Välkommen.\nMind the \"stairs\".",
         "2024-08-01T18:00:00.250000+00:00"},
        {true, "Björn", "Tack! 🌊", "2024-08-01T18:01:30+00:00"},
    };
    const ChatFile back = parse_chat(write_chat_jsonl(chat));
    EXPECT_EQ(back.user_name, "Björn");
    EXPECT_EQ(back.character_name, "Zoë Ålund");
    ASSERT_TRUE(back.created_at.has_value());
    EXPECT_EQ(config::iso_timestamp(*back.created_at), "2024-08-01T18:00:00+00:00");
    ASSERT_EQ(back.lines.size(), 2u);
    for (std::size_t i = 0; i < back.lines.size(); ++i) {
        EXPECT_EQ(back.lines[i].is_user, chat.messages[i].is_user);
        EXPECT_EQ(back.lines[i].name, chat.messages[i].name);
        EXPECT_EQ(back.lines[i].text, chat.messages[i].text);
        ASSERT_TRUE(back.lines[i].sent_at.has_value());
        EXPECT_EQ(config::iso_timestamp(*back.lines[i].sent_at), chat.messages[i].created_at);
    }
    EXPECT_EQ(back.hidden_lines, 0u);

    const std::string markdown = write_chat_markdown(chat);
    EXPECT_TRUE(markdown.starts_with("# Glade\n")) << markdown;
    EXPECT_NE(markdown.find("## Björn · 2024-08-01 18:01\n\nTack! 🌊\n"), std::string::npos)
        << markdown;
}

}  // namespace
}  // namespace quellor::migration
