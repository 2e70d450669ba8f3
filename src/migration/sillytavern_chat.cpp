/*
 * Reads chat files in JSON Lines form into a ChatFile and writes conversations back out as JSON
 * Lines or Markdown. Both readers feed raw bytes to a ChatBuilder, which hashes them, cuts them
 * into lines, takes the first non-blank line as the header and the later ones as messages, and
 * hands over the result in finish(). Dates come in several spellings: parse_chat_date picks a
 * parser by the look of the value, and each parser fills a Fields that from_utc or from_local
 * checks and turns into a time point. The writers reuse parse_iso to read stored times, then
 * format them in UTC for messages and in local time for the header and Markdown. Malformed lines
 * end the read with an ImportError, while an unreadable date only leaves the time unset.
 */
#include "migration/sillytavern_chat.h"

#include <array>
#include <cctype>
#include <cmath>
#include <ctime>
#include <memory>

#include "config/atomic_file.h"
#include "config/path_text.h"
#include "config/sha256.h"
#include "config/text.h"
#include "config/user_error.h"
#include "store/file_reads.h"

namespace quellor::migration {

namespace fs = std::filesystem;
using config::Json;
using namespace std::chrono;

namespace {

// States in words the limit that add_bytes enforces through MAX_CHAT_LINE_BYTES, so the two have
// to change together.
constexpr const char* kLineTooLong = "A line is longer than 16 MB, so this is no chat file.";

// SHA-256 of the file's bytes; a chat file is never imported without its digest.
class Digest : public config::Sha256 {
  public:
    // The base class is constructed first, so a hash that could not be set up is noticed here,
    // before a byte is read. ChatBuilder holds a Digest as a member and therefore throws from its
    // own construction too.
    Digest() {
        if (!ok()) {
            throw ImportError("Could not start reading the chat file.");
        }
    }
};

std::string line_label(std::size_t line_no) {
    return "Line " + std::to_string(line_no);
}

// An optional text field; throws for any other type.
std::string text_field(const Json& object, const char* key, std::size_t line_no) {
    const auto it = object.find(key);
    // An explicit null counts as a missing field and gives an empty string; only a value of
    // another type is an error.
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw ImportError(line_label(line_no) + " has a \"" + key + "\" that is not text.");
    }
    return it->get<std::string>();
}

// Same contract as text_field: missing or null means false, and any other non-boolean, such as 1
// or "true", throws.
bool flag_field(const Json& object, const char* key, std::size_t line_no) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw ImportError(line_label(line_no) + " has an \"" + key +
                          "\" that is not true or false.");
    }
    return it->get<bool>();
}

// Reads exactly four hex digits from the front and ignores what follows, so callers can pass the
// whole rest of the line. "d83d!" gives 0xD83D; fewer than four characters or a non-hex one gives
// none.
std::optional<unsigned> hex_unit(std::string_view text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text.substr(0, 4)) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// UTF-16 writes a character beyond U+FFFF as a high unit followed directly by a low one; either
// alone is not a character.
bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The line with every `\u` escape of a lone UTF-16 surrogate (which JavaScript writes when it
// cuts an emoji in two) made `\ufffd`; none when it has no such escape.
std::optional<std::string> without_lone_surrogates(std::string_view line) {
    std::string out;
    bool changed = false;
    // Everything before `copied` is already in `out`. Unchanged stretches are appended in one go
    // when the next replacement is found, or after the loop.
    std::size_t copied = 0;
    for (std::size_t at = 0; at + 1 < line.size(); ++at) {
        if (line[at] != '\\') {
            continue;
        }
        if (line[at + 1] != 'u') {
            ++at;  // an escaped character, a backslash among them
            continue;
        }
        const auto unit = hex_unit(line.substr(at + 2));
        if (!unit || (!is_high_surrogate(*unit) && !is_low_surrogate(*unit))) {
            continue;
        }
        if (is_high_surrogate(*unit) && line.substr(at + 6, 2) == "\\u") {
            if (const auto next = hex_unit(line.substr(at + 8)); next && is_low_surrogate(*next)) {
                at += 11;  // a whole pair
                continue;
            }
        }
        out.append(line.substr(copied, at - copied)).append("\\ufffd");
        copied = at + 6;
        at += 5;
        changed = true;
    }
    if (!changed) {
        return std::nullopt;
    }
    out.append(line.substr(copied));
    return out;
}

// Turns the bytes of a chat into a ChatFile as they come, in pieces of any size.
class ChatBuilder {
  public:
    // Hashes the bytes before any line handling, so the digest covers byte order mark, line ends
    // and blank lines just as they stand in the file. Then cuts the chunk at newlines: a line that
    // lies whole in the chunk is parsed in place, and one split over chunks is gathered in
    // pending_ first.
    void add_bytes(std::string_view chunk) {
        digest_.add(chunk);
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            // Checked before appending, so pending_ cannot grow past the limit even when the input
            // has no newline at all.
            if (pending_.size() + piece.size() > MAX_CHAT_LINE_BYTES) {
                throw ImportError(kLineTooLong);
            }
            if (end == std::string_view::npos) {
                pending_.append(piece);
                return;
            }
            if (pending_.empty()) {
                add_line(piece);
            } else {
                pending_.append(piece);
                add_line(pending_);
                // Must be emptied before the next line, or that line would be glued onto this one.
                pending_.clear();
            }
            chunk.remove_prefix(end + 1);
        }
    }

    // Call once, after the last add_bytes: it moves chat_ out of the builder. A last line without
    // a newline is still waiting in pending_ and is parsed here; blank input leaves no header and
    // throws.
    ChatFile finish() {
        if (!pending_.empty()) {
            add_line(pending_);
        }
        if (!have_header_) {
            throw ImportError("The file is empty; a chat file starts with a header line.");
        }
        chat_.digest = digest_.hex();
        return std::move(chat_);
    }

  private:
    void add_line(std::string_view line) {
        // Blank lines are counted too, so the numbers in error messages match those a text editor
        // shows.
        ++line_no_;
        // The three bytes are the UTF-8 byte order mark, which would make the JSON of the first
        // line unreadable.
        if (line_no_ == 1 && line.starts_with("\xEF\xBB\xBF")) {
            line.remove_prefix(3);
        }
        // add_bytes cuts at "\n" only, so a file with Windows line ends leaves the "\r" here.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            return;
        }
        Json value = config::parse_json_or_discarded(std::string(line));
        if (value.is_discarded()) {
            // The JSON parser rejects a lone surrogate escape. The repair is tried only after a
            // failed parse, so sound lines skip the extra scan, and a line without such an escape
            // is not parsed again.
            if (const auto repaired = without_lone_surrogates(line)) {
                value = config::parse_json_or_discarded(*repaired);
            }
        }
        if (value.is_discarded() || !value.is_object()) {
            throw ImportError(line_label(line_no_) + " is not a JSON object.");
        }
        if (!have_header_) {
            read_header(value);
        } else {
            read_message(value);
        }
    }

    void read_header(const Json& header) {
        // A "mes" field marks a message, so a file that begins with one has lost its header or is
        // something else. Only the presence of "character_name" is required; its value may be null
        // and then reads as empty.
        if (header.contains("mes") || !header.contains("character_name")) {
            throw ImportError(
                "The first line is no chat header naming the character, so this is no "
                "SillyTavern chat.");
        }
        chat_.user_name = config::trim(text_field(header, "user_name", line_no_));
        chat_.character_name = config::trim(text_field(header, "character_name", line_no_));
        if (const auto it = header.find("create_date"); it != header.end()) {
            chat_.created_at = parse_chat_date(*it);
        }
        // Set last; from here on add_line sends each line to read_message.
        have_header_ = true;
    }

    // Turns one object into a ChatLine. Field types are checked before the line may be left out,
    // so a hidden line with a wrong type still fails the whole chat.
    void read_message(const Json& message) {
        ChatLine line;
        line.is_user = flag_field(message, "is_user", line_no_);
        const bool is_system = flag_field(message, "is_system", line_no_);
        line.name = text_field(message, "name", line_no_);
        line.text = text_field(message, "mes", line_no_);
        // Of the generated alternatives, the chosen one is the message.
        const auto swipes = message.find("swipes");
        const auto swipe_id = message.find("swipe_id");
        if (swipes != message.end() && !swipes->is_null()) {
            if (!swipes->is_array()) {
                throw ImportError(line_label(line_no_) + " has \"swipes\" that are not a list.");
            }
            // With "swipes" ["a", "b"] and "swipe_id" 1 the text becomes "b" in place of "mes". A
            // missing, negative or too large index, or an entry that is not text, leaves "mes"
            // standing. The sign is tested before the cast, which would turn -1 into a huge index.
            if (swipe_id != message.end() && swipe_id->is_number_integer()) {
                const auto index = swipe_id->get<std::int64_t>();
                if (index >= 0 && static_cast<std::size_t>(index) < swipes->size() &&
                    (*swipes)[static_cast<std::size_t>(index)].is_string()) {
                    line.text = (*swipes)[static_cast<std::size_t>(index)].get<std::string>();
                }
            }
        }
        if (const auto it = message.find("send_date"); it != message.end()) {
            line.sent_at = parse_chat_date(*it);
        }
        // Hidden and system lines are notes of the other app, never words of either side.
        if (is_system || config::trim(line.text).empty()) {
            // Lines whose text is only blanks are counted here as well, not just those flagged as
            // system lines.
            ++chat_.hidden_lines;
            return;
        }
        chat_.lines.push_back(std::move(line));
    }

    // Fed by add_bytes with the raw bytes and read once in finish().
    Digest digest_;
    std::string pending_;  // the line read so far, when a piece ended inside it
    ChatFile chat_;
    bool have_header_ = false;
    std::size_t line_no_ = 0;
};

// --- dates -------------------------------------------------------------------------------

struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    // The '\0' at the end matches no character the parsers look for, so they can peek or eat
    // without asking done() first.
    char peek() const { return done() ? '\0' : text[at]; }
    void skip_spaces() {
        while (!done() && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
    }
    bool eat(char c) {
        if (peek() == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Up to `max` digits; none when there is no digit.
    std::optional<int> number(std::size_t max = 4) {
        int value = 0;
        std::size_t count = 0;
        // Stops at `max` digits even if more follow, which lets "0200" be read as 02 and then 00.
        // The small limits used here also keep `value` from overflowing.
        while (count < max && !done() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++count;
        }
        return count == 0 ? std::nullopt : std::optional(value);
    }
    std::string word() {
        std::string out;
        while (!done() && std::isalpha(static_cast<unsigned char>(text[at]))) {
            // Lowercasing here makes month names, units and am/pm match in any case.
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
            ++at;
        }
        return out;
    }
};

// The clock counts nanoseconds, so its times end in 2262; no chat is dated that late.
constexpr int kLastYear = 2200;
// Compared before the double is cast to an integer, so the conversion stays in range.
constexpr double kLastEpochMillis = 7.2e12;  // in 2198

// Parts a date does not give stay 0, so a date without a clock means midnight.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};

// Also the range check for all parsed dates. date.ok() refuses days such as 31 February. Second
// 60, a leap second, is let through and rolls over: 23:59:60 becomes 00:00:00 of the next day.
// Negative parts cannot occur, because Cursor::number reads no sign.
std::optional<TimePoint> from_utc(const Fields& f) {
    const year_month_day date{year(f.year), month(static_cast<unsigned>(f.month)),
                              day(static_cast<unsigned>(f.day))};
    if (!date.ok() || f.year < 1970 || f.year > kLastYear || f.hour > 23 || f.minute > 59 ||
        f.second > 60) {
        return std::nullopt;
    }
    return TimePoint(sys_days(date)) + hours(f.hour) + minutes(f.minute) + seconds(f.second) +
           milliseconds(f.millis);
}

std::optional<TimePoint> from_local(const Fields& f) {
    // Only the check is wanted here: mktime would quietly turn 31 February into a day in March
    // instead of refusing it.
    if (!from_utc(f)) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    // -1 lets the library work out whether daylight saving applied on that date; 0 would shift
    // summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime reports failure as -1; the fields are then taken as UTC rather than losing the date.
    if (t == static_cast<std::time_t>(-1)) {
        return from_utc(f);
    }
    return system_clock::from_time_t(t) + milliseconds(f.millis);
}

std::optional<TimePoint> from_epoch(double value) {
    if (!std::isfinite(value) || value <= 0) {
        return std::nullopt;
    }
    // Seconds or milliseconds: a time in milliseconds since 1970 is past 1e11 after 1973.
    const double millis = value < 1e11 ? value * 1000.0 : value;
    if (millis > kLastEpochMillis) {
        return std::nullopt;
    }
    return TimePoint(milliseconds(static_cast<std::int64_t>(millis)));
}

// Each digit counts a tenth of the one before, so ".5" gives 500 and ".1239" gives 123: after
// three digits the scale is 0, and further digits are consumed without effect.
int fraction_millis(Cursor& c) {
    int millis = 0;
    int scale = 100;
    while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
        millis += (c.peek() - '0') * scale;
        scale /= 10;
        ++c.at;
    }
    return millis;
}

// "15:01", "15:01:02" or "15:01:02.123" into the fields; false when it is none of these.
bool read_clock(Cursor& c, Fields& f) {
    const auto h = c.number(2);
    if (!h || !c.eat(':')) {
        return false;
    }
    const auto mi = c.number(2);
    if (!mi) {
        return false;
    }
    f.hour = *h;
    f.minute = *mi;
    if (c.eat(':')) {
        const auto s = c.number(2);
        if (!s) {
            return false;
        }
        f.second = *s;
        if (c.eat('.') || c.eat(',')) {
            f.millis = fraction_millis(c);
        }
    }
    return true;
}

// 2024-07-04T15:01:02.123Z, with an offset, a blank instead of "T", or no offset (local).
std::optional<TimePoint> parse_iso(std::string_view text) {
    Cursor c{text};
    Fields f;
    const auto y = c.number(4);
    if (!y || !c.eat('-')) {
        return std::nullopt;
    }
    const auto mo = c.number(2);
    if (!mo || !c.eat('-')) {
        return std::nullopt;
    }
    const auto d = c.number(2);
    if (!d) {
        return std::nullopt;
    }
    f.year = *y;
    f.month = *mo;
    f.day = *d;
    // A date alone is read as UTC, as JavaScript does, while a date with a clock but no zone is
    // local.
    if (c.done()) {
        return from_utc(f);
    }
    if ((!c.eat('T') && !c.eat('t') && !c.eat(' ')) || !read_clock(c, f)) {
        return std::nullopt;
    }
    if (c.done()) {
        return from_local(f);
    }
    if (c.eat('Z') || c.eat('z')) {
        return c.done() ? from_utc(f) : std::nullopt;
    }
    const char sign = c.peek();
    if (sign != '+' && sign != '-') {
        return std::nullopt;
    }
    ++c.at;
    const auto oh = c.number(2);
    // The colon is optional, so "+02:00", "+0200" and "+02" all give two hours.
    c.eat(':');
    const auto om = c.number(2);
    if (!oh || !c.done()) {
        return std::nullopt;
    }
    const auto utc = from_utc(f);
    if (!utc) {
        return std::nullopt;
    }
    // An offset says how far local time is ahead of UTC, so plus is subtracted: 15:01+02:00 is
    // 13:01 UTC.
    const minutes offset = hours(*oh) + minutes(om.value_or(0));
    return sign == '+' ? *utc - offset : *utc + offset;
}

// The header's "2024-07-04 @15h 01m 02s 123ms", in local time.
std::optional<TimePoint> parse_humanized(std::string_view text) {
    Cursor c{text};
    Fields f;
    const auto y = c.number(4);
    const bool dash1 = c.eat('-');
    const auto mo = c.number(2);
    const bool dash2 = c.eat('-');
    const auto d = c.number(2);
    c.skip_spaces();
    if (!y || !dash1 || !mo || !dash2 || !d || !c.eat('@')) {
        return std::nullopt;
    }
    f.year = *y;
    f.month = *mo;
    f.day = *d;
    // All four units are needed, in this order. word() takes the full run of letters, so "123ms"
    // cannot pass for minutes. Three digits are allowed for the milliseconds; an hour such as 150
    // is refused later by the range check.
    for (const char* unit : {"h", "m", "s", "ms"}) {
        c.skip_spaces();
        const auto value = c.number(3);
        if (!value || c.word() != unit) {
            return std::nullopt;
        }
        const std::string_view u(unit);
        (u == "h" ? f.hour : u == "m" ? f.minute : u == "s" ? f.second : f.millis) = *value;
    }
    return from_local(f);
}

int month_number(const std::string& word) {
    static constexpr std::array<const char*, 12> kMonths{
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        const std::string_view full(kMonths[i]);
        // Three letters are the least that tell the months apart: "mar" and "may", "jun" and
        // "jul". "sept" gives 9, "ma" gives 0, which the caller treats as no month.
        if (word == full || (word.size() >= 3 && full.starts_with(word))) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// "July 4, 2024 3:01pm" (also "Jul 4, 2024 3:01:02 PM"), in local time.
std::optional<TimePoint> parse_month_name(std::string_view text) {
    Cursor c{text};
    Fields f;
    f.month = month_number(c.word());
    // The dot of "Jul." and the commas are optional, so the results of eat are ignored.
    c.eat('.');
    c.skip_spaces();
    const auto d = c.number(2);
    c.eat(',');
    c.skip_spaces();
    const auto y = c.number(4);
    if (f.month == 0 || !d || !y) {
        return std::nullopt;
    }
    f.day = *d;
    f.year = *y;
    c.eat(',');
    c.skip_spaces();
    if (c.done()) {
        return from_local(f);
    }
    if (!read_clock(c, f)) {
        return std::nullopt;
    }
    c.skip_spaces();
    const std::string marker = c.word();
    // An empty marker is allowed and means a 24-hour clock; anything left after the marker makes
    // the date unreadable.
    if (!c.done() || (marker != "am" && marker != "pm" && !marker.empty())) {
        return std::nullopt;
    }
    if (!marker.empty()) {
        if (f.hour < 1 || f.hour > 12) {
            return std::nullopt;
        }
        // 12 is the hour that wraps: 12am gives 0, 12pm gives 12 and 3pm gives 15.
        f.hour = f.hour % 12 + (marker == "pm" ? 12 : 0);
    }
    return from_local(f);
}

// --- writing -----------------------------------------------------------------------------

std::tm local_tm(TimePoint at) {
    const std::time_t t = system_clock::to_time_t(at);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

std::string two(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// Builds on two(): 7 gives "007", 42 gives "042" and 123 stays as it is.
std::string three(int value) {
    return (value < 100 ? "0" : "") + two(value);
}

// A stored time as the file's ISO form in UTC with milliseconds; the given text when unread.
std::string send_date_text(const std::string& stored) {
    const auto at = parse_iso(stored);
    if (!at) {
        return stored;
    }
    // Floor rounds down also before 1970, so the time of day stays positive:
    // "1970-01-01T00:30+01:00" is half an hour before the epoch and comes out as
    // "1969-12-31T23:30:00.000Z".
    const auto day_point = floor<days>(*at);
    const year_month_day date(day_point);
    const hh_mm_ss time(floor<milliseconds>(*at - day_point));
    return std::to_string(static_cast<int>(date.year())) + "-" +
           two(static_cast<int>(static_cast<unsigned>(date.month()))) + "-" +
           two(static_cast<int>(static_cast<unsigned>(date.day()))) + "T" +
           two(static_cast<int>(time.hours().count())) + ":" +
           two(static_cast<int>(time.minutes().count())) + ":" +
           two(static_cast<int>(time.seconds().count())) + "." +
           three(static_cast<int>(time.subseconds().count())) + "Z";
}

std::string humanized_date(const std::string& stored) {
    // A header date is written in any case: the current time stands in when the stored one cannot
    // be read.
    const auto at = parse_iso(stored).value_or(system_clock::now());
    const std::tm tm = local_tm(at);
    const auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
    return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) +
           " @" + two(tm.tm_hour) + "h " + two(tm.tm_min) + "m " + two(tm.tm_sec) + "s " +
           three(static_cast<int>(millis)) + "ms";
}

}  // namespace

// Chooses a parser by the value's type and first characters. Anything unreadable gives none
// instead of throwing, so a strange date does not stop an import.
std::optional<TimePoint> parse_chat_date(const Json& value) {
    if (value.is_number()) {
        return from_epoch(value.get<double>());
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string text = config::trim(value.get<std::string>());
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    // Has to come before the test of the first digit, or "1720105262000" would go to parse_iso and
    // be refused for its missing dash. At most 15 digits fit a double exactly, and std::stod
    // cannot overflow on them.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        return text.size() <= 15 ? from_epoch(std::stod(text)) : std::nullopt;
    }
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        // Both remaining numeric forms start with the year; only the header's form has an "@"
        // before the clock.
        if (text.find('@') != std::string::npos) {
            return parse_humanized(text);
        }
        return parse_iso(text);
    }
    return parse_month_name(text);
}

// Passes the text as a single piece, so it follows the same rules as a file read in chunks.
ChatFile parse_chat(std::string_view text) {
    ChatBuilder builder;
    builder.add_bytes(text);
    return builder.finish();
}

std::string file_digest(const fs::path& path, std::uintmax_t max_bytes,
                        const std::string& too_large) {
    // Hashes the raw bytes as ChatBuilder does, so for the same content the result equals
    // ChatFile::digest without parsing the chat.
    Digest digest;
    store::read_regular_file(path, max_bytes, too_large,
                             [&](std::string_view piece) { digest.add(piece); });
    return digest.hex();
}

ChatFile read_chat_file(const fs::path& path) {
    ChatBuilder builder;
    store::read_regular_file(path, MAX_CHAT_FILE_BYTES,
                             "The file is larger than any chat file (over 1 GB).",
                             [&](std::string_view piece) { builder.add_bytes(piece); });
    return builder.finish();
}

// Writes a form that parse_chat reads back: a header with "character_name" and without "mes", then
// one object for each message.
std::string write_chat_jsonl(const ChatExport& chat) {
    Json header = Json::object();
    header["user_name"] = chat.user_name;
    header["character_name"] = chat.character_name;
    header["create_date"] = humanized_date(chat.created_at);
    header["chat_metadata"] = Json::object();
    // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so
    // each record stays one line. The replace handler puts U+FFFD for invalid UTF-8, where the
    // default would throw and lose the export.
    std::string out = header.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    for (const ExportMessage& message : chat.messages) {
        Json line = Json::object();
        line["name"] = message.name;
        line["is_user"] = message.is_user;
        line["is_system"] = false;
        line["send_date"] = send_date_text(message.created_at);
        line["mes"] = message.text;
        line["extra"] = Json::object();
        out += line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    return out;
}

// Gives each message a heading with its name and local time to the minute. A stored time that
// cannot be read is left out of the heading; the message text goes in unescaped, so Markdown in it
// takes effect.
std::string write_chat_markdown(const ChatExport& chat) {
    std::string out =
        "# " + (chat.title.empty() ? std::string("Conversation") : chat.title) + "\n\n";
    out += "A conversation with " + chat.character_name + ", exported from Quellor.\n";
    for (const ExportMessage& message : chat.messages) {
        out += "\n## " + message.name;
        if (const auto at = parse_iso(message.created_at)) {
            const std::tm tm = local_tm(*at);
            out += " \u00b7 " + std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" +
                   two(tm.tm_mday) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min);
        }
        out += "\n\n" + message.text + "\n";
    }
    return out;
}

}  // namespace quellor::migration
