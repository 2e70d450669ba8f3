/*
 * Joins the remote catalog with the previews kept on disk, and looks up, filters and ranks the
 * result. Replies pass through `_json_request` and `map_remote_entry`, which gives remote entries
 * the main fields that `local_preview_entry` gives previews, so later steps treat both alike.
 * `refresh_remote` keeps its list in memory and in a cache file, and reads the file back when the
 * service fails. `mutex_` guards the token, the remembered list and the rewriting of the files,
 * but is free during requests; `token_generation_` reveals a token that changed meanwhile.
 */
#include "online/discover_store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "config/atomic_file.h"
#include "config/clock.h"
#include "config/constants.h"
#include "config/json_field.h"
#include "config/text.h"
#include "net/http_client.h"
#include "online/service_request.h"

namespace quellor::online {

namespace fs = std::filesystem;
using config::Json;

namespace {

// A catalog call that did not succeed; never leaves this file.
class DiscoverError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value as text: strings as they are, numbers written out, anything else empty.
std::string text_value(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // A numeric id 42 becomes "42" and then compares equal to the same id given as text.
    if (value.is_number()) {
        return value.dump();
    }
    return {};
}

std::string field_text(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it == object.end() ? std::string() : text_value(*it);
}

// Gives a shared null for a non-object or an absent key, so lookups can be nested without tests
// between them. The result refers into `object`, which must outlive it; do not pass a temporary.
const Json& field(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) {
        return none;
    }
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// The first of the keys whose value is not empty, else `fallback`.
std::string first_text(const Json& object, std::initializer_list<const char*> keys,
                       const std::string& fallback) {
    for (const char* key : keys) {
        if (std::string value = field_text(object, key); !value.empty()) {
            return value;
        }
    }
    return fallback;
}

// The value of a key that falls back only when the key is absent.
std::string text_or_absent(const Json& object, const char* key, const std::string& absent) {
    return object.is_object() && object.contains(key) ? field_text(object, key) : absent;
}

// Null, which is also what an absent field gives, reads as 0 in both modes. Anything else
// unreadable throws when `strict` is set and reads as 0 otherwise.
double parse_real(const Json& value, bool strict) {
    if (value.is_null()) {
        return 0.0;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    // Infinite values would turn scores into NaN, which no sort can order.
    if (value.is_number() && std::isfinite(value.get<double>())) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const std::string text = config::trim(value.get<std::string>());
        try {
            std::size_t used = 0;
            const double number = std::stod(text, &used);
            // The whole text has to be a number: "4.5" passes, while "4.5x" uses three of its four
            // characters and is refused. Empty and out-of-range texts make `stod` throw, and the
            // empty handler leads them to the same `strict` decision below.
            if (used == text.size() && std::isfinite(number)) {
                return number;
            }
        } catch (const std::exception&) {
        }
    }
    if (strict) {
        throw DiscoverError("A catalog number could not be read.");
    }
    return 0.0;
}

// Integers are read directly, because a detour through `double` would lose digits above 2^53.
std::int64_t parse_whole(const Json& value, bool strict) {
    if (value.is_number_integer()) {
        // An unsigned value above the signed maximum is capped there; a plain cast would turn it
        // negative.
        return value.is_number_unsigned()
                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                         value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                   : value.get<std::int64_t>();
    }
    if (value.is_string()) {
        const std::string text = config::trim(value.get<std::string>());
        try {
            std::size_t used = 0;
            const long long number = std::stoll(text, &used);
            // Texts are held to whole numbers: "3.0" stops after one of its three characters and
            // is unreadable, although the JSON number 3.0 gives 3.
            if (used == text.size()) {
                return number;
            }
        } catch (const std::exception&) {
        }
        if (strict) {
            throw DiscoverError("A catalog number could not be read.");
        }
        return 0;
    }
    const double real = parse_real(value, strict);
    // Keeps the value inside the range of a 64-bit integer, outside which the cast below is
    // undefined.
    if (!std::isfinite(real) || std::fabs(real) > 9.0e18) {
        if (strict) {
            throw DiscoverError("A catalog number could not be read.");
        }
        return 0;
    }
    // Cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(real);
}

Json map_stats(const Json& source, bool strict) {
    // Null means no statistics and gives six zeros. A text or an array throws in strict mode;
    // otherwise `field` finds nothing in it and the zeros come out as well.
    if (!source.is_null() && !source.is_object()) {
        if (strict) {
            throw DiscoverError("Catalog statistics could not be read.");
        }
    }
    Json stats = Json::object();
    stats["installs"] = parse_whole(field(source, "installs"), strict);
    stats["favorites"] = parse_whole(field(source, "favorites"), strict);
    stats["rating_average"] = parse_real(field(source, "rating_average"), strict);
    stats["rating_count"] = parse_whole(field(source, "rating_count"), strict);
    stats["repeat_chat_rate"] = parse_real(field(source, "repeat_chat_rate"), strict);
    stats["reports"] = parse_whole(field(source, "reports"), strict);
    return stats;
}

// Negative counts are raised to 0, because `log1p` in the ranking gives NaN below -1, and NaN
// would break the order that the sort relies on.
double stat(const DiscoverItem& item, const char* key) {
    return std::max(0.0, parse_real(field(field(item, "stats"), key), false));
}

// Falls back to the id inside the definition for entries whose own `character_id` is empty.
std::string character_id_of(const DiscoverItem& item) {
    std::string id = field_text(item, "character_id");
    return id.empty() ? field_text(field(item, "character"), "id") : id;
}

std::string client_submission_id_of(const DiscoverItem& item) {
    return field_text(field(field(item, "character"), "publishing"), "client_submission_id");
}

// Ignores case and outer spaces. The line break keeps the two parts apart, so "ab" by "c" differs
// from "a" by "bc". Two different characters can share a key, so it serves as a hint and not as
// proof.
std::string identity_key(const Json& item) {
    return config::unicode_casefold(config::trim(field_text(item, "name"))) + '\n' +
           config::unicode_casefold(config::trim(field_text(item, "creator_handle")));
}

// A missing file, broken JSON and a value that is no array all read as an empty list. Elements
// that are no objects are dropped one by one, and the rest are kept.
std::vector<DiscoverItem> read_items(const fs::path& file) {
    std::vector<DiscoverItem> items;
    const auto text = config::read_file(file);
    if (!text) {
        return items;
    }
    Json parsed = config::parse_json_or_discarded(*text);
    if (!parsed.is_array()) {
        return items;
    }
    for (auto& element : parsed) {
        if (element.is_object()) {
            items.push_back(std::move(element));
        }
    }
    return items;
}

void write_items(const fs::path& file, const std::vector<DiscoverItem>& items) {
    try {
        Json array = Json::array();
        for (const auto& item : items) {
            array.push_back(item);
        }
        config::write_file_atomically(file, config::dump_record_json(array));
    } catch (const std::exception&) {
        // The memory copy serves all the same.
    }
}

}  // namespace

std::string item_text(const Json& item, const char* key) {
    return config::field_or(item, key, "");
}

bool item_flag(const Json& item, const char* key) {
    return config::is_truthy(field(item, key));
}

DiscoverStore::DiscoverStore(std::string session_token, MonotonicClock clock,
                             std::string discover_api_url)
    : api_url_override_(std::move(discover_api_url)),
      clock_(std::move(clock)),
      session_token_(std::move(session_token)) {
    const auto locations = config::data_locations();
    std::error_code ec;
    fs::create_directories(locations.PUBLISHING_DIR, ec);
    // Creates the files that do not exist yet and leaves the others alone, so previews and the
    // cached catalog outlast a restart.
    for (const auto& file : {locations.DISCOVER_CACHE_PATH, locations.DISCOVER_REMOTE_CACHE_PATH}) {
        if (!fs::exists(file, ec)) {
            write_items(file, {});
        }
    }
}

// An injected clock lets the age of the remembered list be controlled from outside; without one
// the steady clock is used, which changes of the system time do not affect.
std::chrono::steady_clock::time_point DiscoverStore::clock_now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// An unchanged token keeps the list. A new one raises the generation, so a refresh already under
// way will not store its result, and empties the cache file, so a later failure cannot fall back
// to a list fetched for the former session.
void DiscoverStore::set_session_token(std::string token) {
    std::lock_guard lock(mutex_);
    if (token == session_token_) {
        return;
    }
    session_token_ = std::move(token);
    ++token_generation_;
    remembered_.reset();
    remembered_at_.reset();
    write_items(config::data_locations().DISCOVER_REMOTE_CACHE_PATH, {});
}

// Takes effect just when no token is set yet. Unlike `set_session_token` it leaves the cache file
// alone, so a refresh that fails afterwards still has a list to fall back on.
void DiscoverStore::adopt_stored_session_token(std::string token) {
    std::lock_guard lock(mutex_);
    if (!session_token_.empty()) {
        return;
    }
    session_token_ = std::move(token);
    ++token_generation_;
    // What was fetched meanwhile was fetched without the token.
    remembered_.reset();
    remembered_at_.reset();
}

std::string DiscoverStore::session_token() const {
    std::lock_guard lock(mutex_);
    return session_token_;
}

std::string DiscoverStore::api_url() const {
    return api_url_override_.empty() ? config::DISCOVER_API_URL() : api_url_override_;
}

// A base that already has a query is extended with "&" instead of a second "?".
std::string DiscoverStore::list_url() const {
    const std::string base = api_url();
    return base + (base.find('?') == std::string::npos ? "?" : "&") +
           form_encode({{"sort", "featured"}, {"limit", "100"}});
}

std::string DiscoverStore::_detail_url(const std::string& catalog_id) const {
    return strip_trailing_slashes(api_url()) + "/" + percent_encode(catalog_id);
}

// Every refusal found here is thrown as DiscoverError: a transport error, a status outside 200 to
// 299, or an `ok` that is not true. It reads the token through `session_token()`, which locks
// `mutex_`, so the callers here do not hold that lock.
Json DiscoverStore::_json_request(const std::string& url, const std::string& method,
                                  const std::optional<Json>& body,
                                  std::chrono::milliseconds timeout) const {
    const net::HttpResponse response =
        net::http_request(service_json_request(method, url, session_token(), body, timeout));
    if (!response.error.empty()) {
        throw DiscoverError(response.error);
    }
    if (response.status < 200 || response.status >= 300) {
        std::string message = field_text(config::parse_json_or_discarded(response.body), "error");
        throw DiscoverError(message.empty() ? "Discover request failed (" +
                                                  std::to_string(response.status) + ")."
                                            : message);
    }
    Json reply = config::parse_json_or_discarded(response.body);
    // For an unreadable body `field` gives null, which is not a boolean, so the test ends before
    // `get<bool>()` could throw.
    const Json& ok = field(reply, "ok");
    if (!ok.is_boolean() || !ok.get<bool>()) {
        const std::string message = field_text(reply, "error");
        throw DiscoverError(message.empty() ? "Invalid Discover response." : message);
    }
    return reply;
}

// Numbers are read strictly: one unreadable statistic or version throws. Texts are lenient and
// fall back to defaults.
DiscoverItem DiscoverStore::map_remote_entry(const Json& raw) {
    const Json& character = field(raw, "character");
    DiscoverItem item = Json::object();
    // The slug wins over the id. The chosen text is also what `_detail_url` puts into the address
    // when the entry is looked up.
    item["catalog_id"] = first_text(raw, {"slug", "id"}, "");
    item["source"] = "remote";
    item["character_id"] = field_text(character, "id");
    // The default stands in for an absent key alone: a `name` that is present but empty stays
    // empty, whereas `first_text` below replaces empty values too.
    item["name"] = text_or_absent(raw, "name", "Unnamed");
    item["category"] = text_or_absent(raw, "category", "Other");
    // Summary and description stand in for each other, so an entry with one of them shows it in
    // both places.
    item["summary"] = first_text(raw, {"summary", "description"}, "");
    item["description"] = first_text(raw, {"description", "summary"}, "");
    item["creator_handle"] = first_text(raw, {"creator_handle"}, "Quellor");
    item["character"] = character;
    item["stats"] = map_stats(field(raw, "stats"), true);
    item["published_at"] = first_text(raw, {"published_at"}, "");
    item["updated_at"] = first_text(raw, {"updated_at"}, "");
    item["local_preview"] = false;
    item["remote"] = true;
    item["featured"] = config::is_truthy(field(raw, "featured"));
    item["founding"] = config::is_truthy(field(raw, "founding"));
    item["access_tier"] = first_text(raw, {"access_tier"}, "free");
    // Addresses are text or none; a value of another type is none.
    item["portrait_url"] =
        field(raw, "portrait_url").is_string() ? field(raw, "portrait_url") : Json();
    item["package_url"] =
        field(raw, "package_url").is_string() ? field(raw, "package_url") : Json();
    item["initials"] = first_text(raw, {"initials"}, "");
    // An absent version reads as 0 and becomes 1, the same rule that `version_of` follows when the
    // entry is installed.
    const std::int64_t version = parse_whole(field(raw, "version"), true);
    item["version"] = version == 0 ? 1 : version;
    return item;
}

// The counterpart of `map_remote_entry` for the user's own characters. Statistics are read
// leniently, so a damaged number becomes 0 and does not prevent the preview.
DiscoverItem DiscoverStore::local_preview_entry(const Json& character) {
    Json copy = character.is_object() ? character : Json::object();
    copy.erase("_folder");
    const Json& publishing = field(copy, "publishing");
    const std::string id = field_text(copy, "id");
    DiscoverItem item = Json::object();
    // Id "7" gives "local-7". `remove_local_preview` builds the same text, so the prefix has to
    // match there.
    item["catalog_id"] = "local-" + id;
    item["source"] = "local_preview";
    item["character_id"] = id;
    item["name"] = text_or_absent(copy, "name", "Unnamed");
    item["category"] = text_or_absent(copy, "category", "Other");
    item["summary"] = first_text(copy, {"summary", "description"}, "");
    item["description"] = first_text(copy, {"description", "summary"}, "");
    item["creator_handle"] = first_text(publishing, {"creator_handle"}, "Local Creator");
    item["stats"] = map_stats(field(copy, "discover_stats"), false);
    item["published_at"] = first_text(publishing, {"reviewed_at"}, config::utc_now_text());
    item["local_preview"] = true;
    item["remote"] = false;
    item["featured"] = false;
    item["founding"] = false;
    item["access_tier"] = "local";
    // `publishing` refers into `copy`, so the move waits until nothing reads from it any more.
    item["character"] = std::move(copy);
    return item;
}

// Returns the remembered list while it is fresh, else the fetched one, else the one in the cache
// file. No failure of the request reaches the caller.
std::vector<DiscoverItem> DiscoverStore::refresh_remote(bool force) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Needs both the list and its time. `record_install` clears just the time, which is enough
        // to make the next call fetch again.
        if (!force && remembered_ && remembered_at_ &&
            clock_now() - *remembered_at_ < std::chrono::seconds(REMOTE_TTL_SECONDS)) {
            return *remembered_;
        }
        // Noted before the lock is released. The request runs without the lock, so other threads
        // are not held up by the network.
        generation = token_generation_;
    }
    const fs::path cache = config::data_locations().DISCOVER_REMOTE_CACHE_PATH;
    try {
        const Json reply = _json_request(list_url());
        std::vector<DiscoverItem> items;
        const Json& characters = field(reply, "characters");
        if (characters.is_array()) {
            for (const auto& raw : characters) {
                if (raw.is_object()) {
                    // An exception from a single entry abandons the whole reply, and the list then
                    // comes from the cache file.
                    items.push_back(map_remote_entry(raw));
                }
            }
        }
        std::lock_guard lock(mutex_);
        // A catalog fetched under a token that has since changed is never kept.
        if (generation == token_generation_) {
            remembered_ = items;
            remembered_at_ = clock_now();
            write_items(cache, items);
        }
        // Returned even when the token has changed; the list is then just not kept, and the next
        // call fetches again.
        return items;
    } catch (const std::exception&) {
        // The lock taken inside the try block was released when the exception left it, so it can
        // be taken again here.
        std::lock_guard lock(mutex_);
        std::vector<DiscoverItem> items = read_items(cache);
        // The fallback is remembered with a fresh time, so while the service is down the calls
        // within `REMOTE_TTL_SECONDS` are answered from memory instead of each waiting for another
        // failure.
        if (generation == token_generation_) {
            remembered_ = items;
            remembered_at_ = clock_now();
        }
        return items;
    }
}

DiscoverItem DiscoverStore::fetch_remote_detail(const std::string& catalog_id) const {
    const Json reply = _json_request(_detail_url(catalog_id));
    // `character` occurs at two levels: in the reply it is the catalog entry, and inside that
    // entry it is the definition.
    const Json& raw = field(reply, "character");
    return map_remote_entry(raw.is_object() ? raw : Json::object());
}

// When the detail request fails, the entry of the same id in the list is returned, which may lack
// the definition. Installing needs the definition and goes through `get_installable_item`.
std::optional<DiscoverItem> DiscoverStore::get_remote_detail(const std::string& catalog_id) {
    try {
        return fetch_remote_detail(catalog_id);
    } catch (const std::exception&) {
        for (const auto& item : refresh_remote()) {
            if (field_text(item, "catalog_id") == catalog_id) {
                return item;
            }
        }
        return std::nullopt;
    }
}

// A failure gives false and is not thrown, so the caller can carry on with the installation. The
// short timeout limits how long it waits for a mere count.
bool DiscoverStore::record_install(const std::string& catalog_id) {
    try {
        _json_request(_detail_url(catalog_id) + "/install", "POST", Json::object(), 5s);
    } catch (const std::exception&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // Ages the list so that the next refresh fetches the new count.
    remembered_at_.reset();
    return true;
}

std::vector<DiscoverItem> DiscoverStore::read_local_previews() const {
    return read_items(config::data_locations().DISCOVER_CACHE_PATH);
}

void DiscoverStore::write_local_previews(const std::vector<DiscoverItem>& items) const {
    write_items(config::data_locations().DISCOVER_CACHE_PATH, items);
}

// Lists remote entries followed by the previews that have no published counterpart. A preview is
// taken as published when its catalog id, character id or client submission id appears among the
// remote entries; it is then dropped from the file as well.
std::vector<DiscoverItem> DiscoverStore::list_items() {
    std::vector<DiscoverItem> remote = refresh_remote();
    std::vector<DiscoverItem> previews;
    {
        std::lock_guard lock(mutex_);
        previews = read_local_previews();
    }
    std::set<std::string> catalog_ids;
    std::set<std::string> character_ids;
    std::set<std::string> submission_ids;
    const auto add = [](std::set<std::string>& set, std::string value) {
        // Empty ids are kept out, or two entries that both lack an id would count as the same
        // character.
        if (!value.empty()) {
            set.insert(std::move(value));
        }
    };
    for (const auto& item : remote) {
        add(catalog_ids, field_text(item, "catalog_id"));
        add(character_ids, character_id_of(item));
        add(submission_ids, client_submission_id_of(item));
    }
    // Name and creator choose which remote entries are worth a detail request; they do not by
    // themselves mark a preview as published.
    std::set<std::string> hints;
    for (const auto& preview : previews) {
        if (!field_text(preview, "name").empty()) {
            hints.insert(identity_key(preview));
        }
    }
    for (const auto& item : remote) {
        // A request is made just for a remote entry that resembles a preview and carries neither a
        // character id nor a submission id. With no previews on disk no detail is requested.
        if (!hints.empty() && hints.count(identity_key(item)) != 0 &&
            character_id_of(item).empty() && client_submission_id_of(item).empty() &&
            !field_text(item, "catalog_id").empty()) {
            if (const auto detail = get_remote_detail(field_text(item, "catalog_id"))) {
                add(character_ids, character_id_of(*detail));
                add(submission_ids, client_submission_id_of(*detail));
            }
        }
    }
    const auto published = [&](const DiscoverItem& preview) {
        return catalog_ids.count(field_text(preview, "catalog_id")) != 0 ||
               character_ids.count(character_id_of(preview)) != 0 ||
               submission_ids.count(client_submission_id_of(preview)) != 0;
    };
    // The file is rewritten only when there is something to drop, so an ordinary listing does not
    // write the previews.
    const auto first_published = std::find_if(previews.begin(), previews.end(), published);
    if (first_published != previews.end()) {
        // Re-read under the lock so a preview added meanwhile is not lost.
        std::lock_guard lock(mutex_);
        std::vector<DiscoverItem> stored = read_local_previews();
        std::erase_if(stored, published);
        write_local_previews(stored);
        // The list read earlier is purged too, since it is the one returned. A preview added
        // meanwhile stays in the file and shows up at the next call.
        std::erase_if(previews, published);
    }
    std::vector<DiscoverItem> items = std::move(remote);
    // Remote entries come first. The stable sort in `filtered` keeps this order among equal keys.
    items.insert(items.end(), std::make_move_iterator(previews.begin()),
                 std::make_move_iterator(previews.end()));
    return items;
}

DiscoverItem DiscoverStore::add_local_preview(const Json& character) {
    DiscoverItem entry = local_preview_entry(character);
    std::lock_guard lock(mutex_);
    std::vector<DiscoverItem> previews = read_local_previews();
    const std::string catalog_id = field_text(entry, "catalog_id");
    // Adding a character a second time replaces its preview in place, so there is one per catalog
    // id and its position stays.
    const auto it = std::find_if(previews.begin(), previews.end(), [&](const DiscoverItem& item) {
        return field_text(item, "catalog_id") == catalog_id;
    });
    if (it != previews.end()) {
        *it = entry;
    } else {
        previews.push_back(entry);
    }
    write_local_previews(previews);
    return entry;
}

// Returns what it removed, so that the caller can undo the step with `restore_local_previews`.
std::vector<DiscoverItem> DiscoverStore::remove_local_preview(const std::string& character_id) {
    std::lock_guard lock(mutex_);
    std::vector<DiscoverItem> kept = read_local_previews();
    std::vector<DiscoverItem> removed;
    std::erase_if(kept, [&](const DiscoverItem& item) {
        // Either match is enough: for "7" an entry goes when its character id is "7" or its
        // catalog id is "local-7".
        if (character_id_of(item) != character_id &&
            field_text(item, "catalog_id") != "local-" + character_id) {
            return false;
        }
        removed.push_back(item);
        return true;
    });
    if (!removed.empty()) {
        write_local_previews(kept);
    }
    return removed;
}

// Restored entries go to the end, not to their old positions. One whose catalog id is present
// again is skipped, so a preview added since the removal is not overwritten or doubled.
void DiscoverStore::restore_local_previews(const std::vector<DiscoverItem>& removed) {
    std::lock_guard lock(mutex_);
    std::vector<DiscoverItem> previews = read_local_previews();
    bool changed = false;
    for (const DiscoverItem& item : removed) {
        const std::string catalog_id = field_text(item, "catalog_id");
        const bool present =
            std::any_of(previews.begin(), previews.end(), [&](const DiscoverItem& preview) {
                return field_text(preview, "catalog_id") == catalog_id;
            });
        if (!present) {
            previews.push_back(item);
            changed = true;
        }
    }
    if (changed) {
        write_local_previews(previews);
    }
}

std::optional<DiscoverItem> DiscoverStore::find_local_preview(const std::string& catalog_id) const {
    std::lock_guard lock(mutex_);
    for (auto& preview : read_local_previews()) {
        if (field_text(preview, "catalog_id") == catalog_id) {
            return std::move(preview);
        }
    }
    return std::nullopt;
}

// A preview is found without any request; the service is asked when there is none.
std::optional<DiscoverItem> DiscoverStore::get_item(const std::string& catalog_id) {
    if (auto preview = find_local_preview(catalog_id)) {
        return preview;
    }
    return get_remote_detail(catalog_id);
}

// Differs from `get_item` in its failure: it gives nothing instead of an entry from the remembered
// list.
std::optional<DiscoverItem> DiscoverStore::get_installable_item(const std::string& catalog_id) {
    if (auto preview = find_local_preview(catalog_id)) {
        return preview;
    }
    try {
        return fetch_remote_detail(catalog_id);
    } catch (const std::exception&) {
        // The remembered list holds no definitions, only the ids of the characters.
        return std::nullopt;
    }
}

// Logarithms flatten large counts, and the rating's weight stops growing at 4, reached with 54
// ratings (ln 55 = 4.007). With 100 installs, 20 favorites, an average of 4.5 from 10 ratings, a
// repeat rate of 0.3 and no reports: 6.46 + 3.65 + 10.79 + 1.20 = 22.10. A first report takes off
// 1.73.
double DiscoverStore::ranking_score(const DiscoverItem& item) {
    const double installs = stat(item, "installs");
    const double favorites = stat(item, "favorites");
    const double rating_average = stat(item, "rating_average");
    const double rating_count = stat(item, "rating_count");
    const double repeat_chat_rate = stat(item, "repeat_chat_rate");
    const double reports = stat(item, "reports");
    return 1.4 * std::log1p(installs) + 1.2 * std::log1p(favorites) +
           rating_average * std::min(std::log1p(rating_count), 4.0) + 4.0 * repeat_chat_rate -
           2.5 * std::log1p(reports);
}

std::vector<DiscoverItem> DiscoverStore::filtered(const std::string& search_text,
                                                  const std::string& category,
                                                  const std::string& sort_mode) {
    std::vector<DiscoverItem> items = list_items();
    const std::string query = config::unicode_lower(config::trim(search_text));
    if (!query.empty()) {
        // An entry stays when the query occurs anywhere in one of the five fields, compared in
        // lower case. A query of spaces alone is empty after trimming and filters nothing.
        std::erase_if(items, [&](const DiscoverItem& item) {
            for (const char* key :
                 {"name", "summary", "description", "creator_handle", "category"}) {
                if (config::unicode_lower(field_text(item, key)).find(query) != std::string::npos) {
                    return false;
                }
            }
            return true;
        });
    }
    // The category has to match exactly, case included; an empty text and "All" both mean no
    // filter.
    if (!category.empty() && category != "All") {
        std::erase_if(items, [&](const DiscoverItem& item) {
            return field_text(item, "category") != category;
        });
    }
    const auto by = [&items](auto key) {
        // Computes each key once and sorts pairs of key and index, which spares moving whole
        // entries and recomputing scores during the sort.
        std::vector<std::pair<decltype(key(items.front())), std::size_t>> keyed;
        keyed.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            keyed.emplace_back(key(items[i]), i);
        }
        // Compares the keys alone and puts the largest first. Leaving the index out of the
        // comparison is what lets equal keys keep their order.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<DiscoverItem> sorted;
        sorted.reserve(items.size());
        for (const auto& entry : keyed) {
            // Every index occurs once in `keyed`, so no entry is moved from twice.
            sorted.push_back(std::move(items[entry.second]));
        }
        items = std::move(sorted);
    };
    if (items.empty()) {
        return items;
    }
    // An unknown mode falls through to the ranking score. "New" compares `published_at` as text,
    // so "2025-02-01" comes before "2025-01-31" and entries without a date come last.
    if (sort_mode == "Top Rated") {
        by([](const DiscoverItem& item) {
            // The count breaks ties: an average of 4.8 from 50 ratings comes before 4.8 from 3,
            // but 4.9 from a single rating precedes both.
            return std::make_pair(stat(item, "rating_average"), stat(item, "rating_count"));
        });
    } else if (sort_mode == "Most Installed") {
        by([](const DiscoverItem& item) { return stat(item, "installs"); });
    } else if (sort_mode == "New") {
        by([](const DiscoverItem& item) { return field_text(item, "published_at"); });
    } else if (sort_mode == "Featured") {
        by([](const DiscoverItem& item) {
            // Compared from left to right: a featured entry with score 2 comes before an
            // unfeatured one with 20, and the score decides just among entries with equal flags.
            return std::make_tuple(config::is_truthy(field(item, "featured")),
                                   config::is_truthy(field(item, "founding")), ranking_score(item));
        });
    } else {
        by([](const DiscoverItem& item) { return ranking_score(item); });
    }
    return items;
}

}  // namespace quellor::online
