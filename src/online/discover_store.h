#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/json_format.h"

namespace quellor::online {

using namespace std::chrono_literals;

// One catalog entry as the pages use it, remote or local preview (an open JSON object).
using DiscoverItem = config::Json;

// Null-safe reading of an entry's fields. Entries come from the service and from cache files, so
// any field may be missing, null or of another type; none of these throws.
// The text of `key` (strings only), else empty.
std::string item_text(const config::Json& item, const char* key);
// Whether `key` holds a value that counts as given (true, a non-zero number, non-empty text).
bool item_flag(const config::Json& item, const char* key);

// The monotonic clock the catalog memory ages by; tests replace it instead of sleeping.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The public catalog: fetched from the service, remembered for REMOTE_TTL_SECONDS, kept on disk
// as the fallback for an unreachable service, merged with the user's local previews, ranked and
// filtered. No failure leaves it. Thread-safe; network calls block their caller (at most their
// timeout per request) and run without holding the lock.
class DiscoverStore {
  public:
    static constexpr int REMOTE_TTL_SECONDS = 60;

    // `discover_api_url` empty: the DISCOVER_API_URL setting, read afresh by every request.
    explicit DiscoverStore(std::string session_token = {}, MonotonicClock clock = {},
                           std::string discover_api_url = {});

    // A different token drops the remembered catalog and empties the remote cache file.
    void set_session_token(std::string token = {});
    // The token kept from the last run, read after construction: the cache file belongs to that
    // same session, so it stays. Ignored once a token is held.
    void adopt_stored_session_token(std::string token);
    std::string session_token() const;

    std::vector<DiscoverItem> refresh_remote(bool force = false);
    std::optional<DiscoverItem> get_remote_detail(const std::string& catalog_id);
    bool record_install(const std::string& catalog_id);
    std::vector<DiscoverItem> list_items();
    DiscoverItem add_local_preview(const config::Json& character);
    // Removes the character's local previews and returns them, for an undo to put back.
    std::vector<DiscoverItem> remove_local_preview(const std::string& character_id);
    // Puts removed previews back, each unless a preview with its catalog id exists again.
    void restore_local_previews(const std::vector<DiscoverItem>& removed);
    std::optional<DiscoverItem> get_item(const std::string& catalog_id);
    // The entry with its whole definition, for an install: a local preview as stored, else the
    // entry as the service sends it now. None when the service cannot tell, since the
    // remembered list carries only the characters' ids.
    std::optional<DiscoverItem> get_installable_item(const std::string& catalog_id);
    static double ranking_score(const DiscoverItem& item);
    std::vector<DiscoverItem> filtered(const std::string& search_text = {},
                                       const std::string& category = "All",
                                       const std::string& sort_mode = "Trending");

    // The catalog call: the reply object of a successful call; throws on any failure.
    config::Json _json_request(const std::string& url, const std::string& method = "GET",
                               const std::optional<config::Json>& body = std::nullopt,
                               std::chrono::milliseconds timeout = 8s) const;
    std::string _detail_url(const std::string& catalog_id) const;

    // Entry mapping; throws when a number of the raw entry cannot be read.
    static DiscoverItem map_remote_entry(const config::Json& raw);
    static DiscoverItem local_preview_entry(const config::Json& character);

  private:
    // The entry as the service sends it now; throws on any failure.
    DiscoverItem fetch_remote_detail(const std::string& catalog_id) const;
    std::string api_url() const;
    std::string list_url() const;
    std::vector<DiscoverItem> read_local_previews() const;
    std::optional<DiscoverItem> find_local_preview(const std::string& catalog_id) const;
    void write_local_previews(const std::vector<DiscoverItem>& items) const;
    std::chrono::steady_clock::time_point clock_now() const;

    std::string api_url_override_;
    MonotonicClock clock_;

    mutable std::mutex mutex_;  // the fields below and the two cache files
    std::string session_token_;
    std::uint64_t token_generation_ = 0;
    std::optional<std::vector<DiscoverItem>> remembered_;
    std::optional<std::chrono::steady_clock::time_point> remembered_at_;
};

}  // namespace quellor::online
