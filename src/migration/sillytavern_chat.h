#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_format.h"
#include "config/user_error.h"

// SillyTavern's chat files (JSON Lines: a header line, then one line per message): reading
// one safely and writing a conversation back in that form or as Markdown. Pure functions of
// their input apart from the file reads; safe on any thread.
namespace quellor::migration {

// A file that cannot be imported; the message says which file and why.
class ImportError : public config::UserError {
  public:
    using config::UserError::UserError;
};

// A line longer than this is no chat message (a hostile or broken file), and neither is a
// file larger than the total.
inline constexpr std::size_t MAX_CHAT_LINE_BYTES = 16u * 1024 * 1024;
inline constexpr std::uintmax_t MAX_CHAT_FILE_BYTES = 1024ull * 1024 * 1024;

using TimePoint = std::chrono::system_clock::time_point;

// One visible message of the chat, its chosen swipe as its text.
struct ChatLine {
    bool is_user = false;
    std::string name;
    std::string text;
    std::optional<TimePoint> sent_at;  // none when the file's date could not be read
};

struct ChatFile {
    std::string user_name;
    std::string character_name;
    std::optional<TimePoint> created_at;
    std::vector<ChatLine> lines;
    std::size_t hidden_lines = 0;  // system and hidden lines, left out
    std::string digest;            // SHA-256 of the file's bytes, hex
};

// Reads a chat file line by line (a line is never held past MAX_CHAT_LINE_BYTES). Throws
// ImportError for a file that is not such a chat: a missing header, a line that is not a JSON
// object, a field of the wrong type, a line too long; config::FileError when the file cannot be
// read, is no regular file (a pipe or a device) or is too large.
ChatFile read_chat_file(const std::filesystem::path& path);
// The same for a chat held in memory.
ChatFile parse_chat(std::string_view text);

// SHA-256 of a regular file's bytes, hex; throws config::FileError when it cannot be read, is
// no regular file or is larger than `max_bytes` (then with `too_large` as its message).
std::string file_digest(const std::filesystem::path& path, std::uintmax_t max_bytes,
                        const std::string& too_large);

// The dates the files carry: epoch milliseconds (number or digits), ISO 8601, "July 4, 2024
// 3:01pm" and the header's "2024-07-04 @15h 01m 00s 123ms" (the last two in local time).
std::optional<TimePoint> parse_chat_date(const config::Json& value);

// A conversation to write out: its messages as the store loads them (`role`, `content`,
// `created_at`), each with the speaker's name shown.
struct ExportMessage {
    bool is_user = false;
    std::string name;
    std::string text;
    std::string created_at;  // ISO 8601 as stored
};
struct ChatExport {
    std::string title;
    std::string user_name;
    std::string character_name;
    std::string created_at;
    std::vector<ExportMessage> messages;
};

// The chat as a SillyTavern JSONL file, which that app opens and read_chat_file reads back.
std::string write_chat_jsonl(const ChatExport& chat);
// The chat as a readable Markdown document.
std::string write_chat_markdown(const ChatExport& chat);

}  // namespace quellor::migration
