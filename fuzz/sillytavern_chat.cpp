// SillyTavern chat files: any text either fails with ImportError or reads as a chat that,
// written back as a chat file, reads again as the same messages with the same dates.
//
// Input: the chat file's bytes as is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/clock.h"
#include "migration/sillytavern_chat.h"
#include "support/fuzz_support.h"

using namespace quellor::migration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ChatFile> chat;
    try {
        chat = parse_chat(text);
    } catch (const ImportError&) {
        return 0;
    }
    FUZZ_CHECK(chat->digest.size() == 64, chat->digest);

    ChatExport out;
    out.user_name = chat->user_name;
    out.character_name = chat->character_name;
    for (const ChatLine& line : chat->lines) {
        FUZZ_CHECK(!line.text.empty(), "a blank message was kept");
        out.messages.push_back(
            {line.is_user, line.name, line.text,
             line.sent_at ? quellor::config::iso_timestamp(*line.sent_at) : std::string()});
    }
    const ChatFile back = parse_chat(write_chat_jsonl(out));
    FUZZ_CHECK(back.user_name == chat->user_name, back.user_name);
    FUZZ_CHECK(back.character_name == chat->character_name, back.character_name);
    FUZZ_CHECK(back.lines.size() == chat->lines.size(), std::to_string(back.lines.size()));
    FUZZ_CHECK(back.hidden_lines == 0, std::to_string(back.hidden_lines));
    for (std::size_t i = 0; i < back.lines.size(); ++i) {
        const ChatLine& a = chat->lines[i];
        const ChatLine& b = back.lines[i];
        FUZZ_CHECK(a.is_user == b.is_user && a.name == b.name && a.text == b.text, b.text);
        FUZZ_CHECK(a.sent_at == b.sent_at, std::to_string(i));
    }
    return 0;
}
