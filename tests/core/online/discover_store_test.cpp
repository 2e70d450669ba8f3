/*
 * Tests DiscoverStore against a scripted HTTP catalog on loopback, with temporary app data and a
 * clock that moves only by hand. A test scripts the replies with set_catalog, fail_catalog and
 * set_detail, calls a store from make_store, then checks the returned items, the two cache files
 * and the requests the handlers recorded. Handlers and test body share the script and the records
 * under one mutex. Since time stands still between calls of advance, a test that changes the
 * script midway often has to force a refresh to get past the remembered list. The ranking test
 * needs none of this and scores plain JSON.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/json_format.h"
#include "online/discover_install.h"
#include "online/discover_store.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace quellor::online {
namespace {

using config::Json;
using namespace std::chrono_literals;

// Builds an entry as the service sends it, with slug where a mapped entry has catalog_id. extra is
// applied last, so a key in it replaces the default: a category of "Companion" overrides "Mentor".
Json raw_entry(const std::string& slug, const std::string& name, Json extra = Json::object()) {
    Json entry = {
        {"slug", slug}, {"name", name}, {"category", "Mentor"}, {"creator_handle", "Studio"}};
    for (auto& [key, value] : extra.items()) {
        entry[key] = value;
    }
    return entry;
}

// A scripted catalog service and a hand-moved monotonic clock.
class Catalog : public ::testing::Test {
  protected:
    Catalog() {
        // httplib runs handlers on its own worker threads, so each handler takes the lock before
        // it touches the script or the records. All routes are registered before start().
        server_.server().Get("/api/v1/discover",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 std::lock_guard lock(mutex_);
                                 ++list_requests;
                                 // target is the request path as sent, still escaped and with its
                                 // query, so tests can check the parameters and the escaping.
                                 last_query = req.target;
                                 last_authorization = req.get_header_value("Authorization");
                                 res.status = list_status;
                                 res.set_content(list_body.dump(), "application/json");
                             });
        server_.server().Get(
            "/api/v1/discover/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                detail_targets.push_back(req.target);
                // matches[1] is the part after "discover/", the slug. A slug with no scripted
                // detail gets a 404, which is how tests make an entry's detail unavailable.
                const auto it = details.find(req.matches[1]);
                if (it == details.end()) {
                    res.status = 404;
                    res.set_content(R"({"ok": false, "error": "gone"})", "application/json");
                    return;
                }
                res.set_content(Json({{"ok", true}, {"character", it->second}}).dump(),
                                "application/json");
            });
        // Since (.+) needs at least one character, an empty slug does not match this route.
        server_.server().Post("/api/v1/discover/(.+)/install",
                              [this](const httplib::Request& req, httplib::Response& res) {
                                  std::lock_guard lock(mutex_);
                                  install_targets.push_back(req.target);
                                  install_bodies.push_back(req.body);
                                  res.set_content(R"({"ok": true})", "application/json");
                              });
        server_.start();
    }

    // Stores made in one test share the clock, the server and the cache files, so a second call
    // acts like a restart: the files stay, the memory is new. The clock callback captures this, so
    // a store must not outlive the fixture.
    DiscoverStore make_store(const std::string& token = {}) {
        return DiscoverStore(
            token, [this] { return std::chrono::steady_clock::time_point(now.load()); },
            server_.url("/api/v1/discover"));
    }
    void advance(std::chrono::seconds by) { now = now.load() + by; }
    // Also puts the status back to 200, which ends an outage begun with fail_catalog.
    void set_catalog(std::vector<Json> entries) {
        std::lock_guard lock(mutex_);
        list_body = {{"ok", true}, {"characters", entries}};
        list_status = 200;
    }
    // Overwrites the scripted list too, so only another set_catalog brings entries back.
    void fail_catalog(int status) {
        std::lock_guard lock(mutex_);
        list_status = status;
        list_body = {{"ok", false}, {"error", "down"}};
    }
    // Counts failed replies as well, because the handler counts a request before it answers with
    // the scripted status.
    int lists() {
        std::lock_guard lock(mutex_);
        return list_requests;
    }
    // Returns the exact text, so tests can check the formatting too. "?" stands for a file that
    // could not be read and keeps a missing file from passing as "[]".
    std::string remote_file() {
        return config::read_file(config::data_locations().DISCOVER_REMOTE_CACHE_PATH).value_or("?");
    }
    // Parsed rather than compared as text, so these checks do not depend on the file's formatting.
    Json preview_file() {
        return Json::parse(config::read_file(config::data_locations().DISCOVER_CACHE_PATH).value());
    }
    // Everything the handlers share is read and written under the lock.
    template <typename T>
    T locked(const T& value) {
        // value only refers to a fixture member; the copy is made by the return, before the lock
        // is released. Reading the member directly in a test would race with the handlers.
        std::lock_guard lock(mutex_);
        return value;
    }
    void set_detail(const std::string& slug, Json entry) {
        std::lock_guard lock(mutex_);
        // A null entry clears the details of every slug, whatever slug is passed, so
        // set_detail("", Json()) makes each later detail request fail with 404.
        if (entry.is_null()) {
            details.clear();
        } else {
            details[slug] = std::move(entry);
        }
    }
    // Keeps the order of the items, so comparing the result checks the sorting as well as the
    // content.
    static std::vector<std::string> names(const std::vector<DiscoverItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) {
            out.push_back(item["name"].get<std::string>());
        }
        return out;
    }

    quellor::testing::TempAppData app_data;
    // make_store wraps this value in a time_point on each clock call, so an advance is seen at
    // once by stores that already exist.
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    std::mutex mutex_;
    // From here to install_bodies the members are guarded by mutex_; test bodies read them through
    // lists or locked.
    int list_requests = 0;
    int list_status = 200;
    Json list_body = {{"ok", true}, {"characters", Json::array()}};
    std::string last_query, last_authorization;
    std::map<std::string, Json> details;
    std::vector<std::string> detail_targets, install_targets, install_bodies;

  private:
    // Declared last and so destroyed first, before the mutex and the containers that its handlers
    // use.
    quellor::testing::LoopbackServer server_;
};

// Every optional field of a catalog entry, as the service sends it and as a cache file keeps it,
// may be missing, null or of another type: the entry still opens and installs. Only numbers that
// cannot be read fail the fetch (which then falls back to the cache).
TEST_F(Catalog, EntriesWithOddOptionalFieldsStillOpenAndInstall) {
    // Has more than an id, because an id alone is no definition and would give no copy to check.
    const Json definition = {{"id", "orig"}, {"name", "Wren"}, {"scenarios", Json::array()}};
    struct Variant {
        const char* name;
        std::function<void(Json&, const char*)> apply;
    };
    const std::vector<Variant> variants = {
        {"missing", [](Json& entry, const char* key) { entry.erase(key); }},
        {"null", [](Json& entry, const char* key) { entry[key] = nullptr; }},
        {"array", [](Json& entry, const char* key) { entry[key] = Json::array({1}); }},
    };
    struct RawField {
        const char* key;
        bool number;
    };
    // slug is left out because get_item("e") and the expected catalog_id depend on it. 16 fields
    // with 3 variants make 48 cases; stats and version as an array are skipped, which leaves 46.
    const RawField raw_fields[] = {
        {"id", false},           {"name", false},         {"category", false},
        {"summary", false},      {"description", false},  {"creator_handle", false},
        {"stats", true},         {"published_at", false}, {"updated_at", false},
        {"featured", false},     {"founding", false},     {"access_tier", false},
        {"portrait_url", false}, {"package_url", false},  {"initials", false},
        {"version", true},
    };
    for (const RawField& field : raw_fields) {
        for (const Variant& variant : variants) {
            SCOPED_TRACE(std::string(field.key) + " " + variant.name);
            Json raw = raw_entry("e", "Wren",
                                 {{"id", "e-id"},
                                  {"summary", "s"},
                                  {"description", "d"},
                                  {"stats", {{"installs", 3}}},
                                  {"published_at", "2025-01-01"},
                                  {"updated_at", "2025-01-02"},
                                  {"featured", true},
                                  {"founding", false},
                                  {"access_tier", "free"},
                                  {"portrait_url", "https://example.test/p.png"},
                                  {"package_url", "https://example.test/p.zip"},
                                  {"initials", "WA"},
                                  {"version", 2},
                                  {"character", definition}});
            // Applied to a complete entry, so exactly one field is odd in each case and a failure
            // points to that field.
            variant.apply(raw, field.key);
            set_catalog({raw});
            set_detail("e", raw);
            if (field.number && std::string(variant.name) == "array") {
                continue;  // an unreadable number fails the fetch (tested on its own)
            }
            // A new store for each case: the clock does not move, so a shared one could answer
            // from the list it remembered for an earlier case.
            auto store = make_store();
            const auto entry = store.get_item("e");
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(item_text(*entry, "catalog_id"), "e");
            EXPECT_NO_THROW(item_text(*entry, "portrait_url"));
            const auto copy = installed_character(*entry, std::chrono::system_clock::now());
            ASSERT_TRUE(copy);
            EXPECT_EQ((*copy)["discover_source"]["catalog_id"], "e");
            // Closes the circle: the copy just made must be recognised as belonging to the entry
            // it came from.
            EXPECT_EQ(own_copy_index(*entry, {*copy}), 0u);
        }
    }

    // A stored entry (a cache file from another version, say) read the same way.
    const char* stored_fields[] = {"catalog_id",     "character_id", "remote",
                                   "local_preview",  "portrait_url", "version",
                                   "creator_handle", "character"};
    set_catalog({raw_entry("e", "Wren", {{"character", definition}})});
    auto store = make_store();
    // The mapped form has catalog_id where the raw one has slug, so this loop damages entries
    // after mapping, while the loop above damages them before it.
    const DiscoverItem mapped = store.refresh_remote().at(0);
    for (const char* key : stored_fields) {
        for (const Variant& variant : variants) {
            SCOPED_TRACE(std::string("stored ") + key + " " + variant.name);
            Json entry = mapped;
            variant.apply(entry, key);
            // Each key is read both as text and as a flag, so at least one of the two reads meets
            // a value of the wrong type. Only the absence of an exception is required here, not a
            // particular result.
            EXPECT_NO_THROW(item_text(entry, key));
            EXPECT_NO_THROW(item_flag(entry, key));
            EXPECT_NO_THROW(installed_character(entry, std::chrono::system_clock::now()));
            // The second character is a plain string, so the search must cope with list elements
            // that are not objects.
            EXPECT_NO_THROW(own_copy_index(entry, {Json{{"id", "a"}}, Json("odd")}));
        }
    }
}

TEST_F(Catalog, CreatesBothCacheFilesEmpty) {
    // Constructing the store is enough to create the files; no refresh is needed.
    auto store = make_store();
    EXPECT_EQ(remote_file(), "[]");
    EXPECT_EQ(preview_file(), Json::array());
}

TEST_F(Catalog, RemembersTheCatalogForSixtySecondsUnlessForced) {
    set_catalog({raw_entry("a", "Alpha")});
    auto store = make_store("tok");
    EXPECT_EQ(names(store.refresh_remote()), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(locked(last_query), "/api/v1/discover?sort=featured&limit=100");
    EXPECT_EQ(locked(last_authorization), "Bearer tok");
    advance(10s);
    store.refresh_remote();
    EXPECT_EQ(lists(), 1);
    // The forced fetch at 10 s starts the sixty seconds anew. At 69 s the list is 59 s old and is
    // kept; at 70 s it is exactly 60 s old and is fetched again.
    store.refresh_remote(true);
    EXPECT_EQ(lists(), 2);
    advance(59s);
    store.refresh_remote();
    EXPECT_EQ(lists(), 2);
    advance(1s);
    store.refresh_remote();
    EXPECT_EQ(lists(), 3);
}

TEST_F(Catalog, UnreachableServiceFallsBackToTheFileAndHoldsForSixtySeconds) {
    auto store = make_store();
    fail_catalog(503);
    EXPECT_TRUE(store.refresh_remote().empty());  // nothing was ever fetched

    set_catalog({raw_entry("a", "Alpha"), raw_entry("b", "Beta")});
    // Forced because the clock has not moved since the failed fetch, whose result is held as well.
    store.refresh_remote(true);
    const Json written = Json::parse(remote_file());
    ASSERT_EQ(written.size(), 2u);
    // Parsing the file and formatting it again must give the same text, which ties the file to the
    // format of dump_record_json.
    EXPECT_EQ(remote_file(), config::dump_record_json(written));

    fail_catalog(500);
    // The forced refresh adds one request. The plain one 30 s later must add none, so a failure is
    // held like a success and an outage does not cause a request on every call.
    const int before = lists();
    EXPECT_EQ(names(store.refresh_remote(true)), (std::vector<std::string>{"Alpha", "Beta"}));
    advance(30s);
    store.refresh_remote();
    EXPECT_EQ(lists(), before + 1);
    // A fresh store (a restart while offline) shows the file as well.
    auto restarted = make_store();
    EXPECT_EQ(restarted.refresh_remote().size(), 2u);
}

TEST_F(Catalog, UnreadableNumbersFailTheWholeFetch) {
    auto store = make_store();
    set_catalog({raw_entry("a", "Alpha")});
    store.refresh_remote();
    // Beta is valid, yet it must not appear: one bad number rejects the whole reply, and the
    // earlier list with Alpha stays in use.
    set_catalog(
        {raw_entry("b", "Beta"), raw_entry("c", "Gamma", {{"stats", {{"installs", "many"}}}})});
    EXPECT_EQ(names(store.refresh_remote(true)), std::vector<std::string>{"Alpha"});
    // Numbers sent as text are accepted if they can be read: "12" becomes 12 and "4.5" becomes
    // 4.5.
    set_catalog(
        {raw_entry("b", "Beta", {{"stats", {{"installs", "12"}, {"rating_average", "4.5"}}}})});
    const auto items = store.refresh_remote(true);
    EXPECT_EQ(items[0]["stats"]["installs"], 12);
    EXPECT_DOUBLE_EQ(items[0]["stats"]["rating_average"].get<double>(), 4.5);
}

TEST_F(Catalog, TokenChangeEmptiesTheRemoteCache) {
    set_catalog({raw_entry("a", "Alpha")});
    auto store = make_store("one");
    store.refresh_remote();
    EXPECT_NE(remote_file(), "[]");
    // Setting the token already held is no change, so the file must survive. Only the different
    // token below empties it.
    store.set_session_token("one");
    EXPECT_NE(remote_file(), "[]");
    store.set_session_token("two");
    EXPECT_EQ(remote_file(), "[]");
    // With the service down, Alpha could come only from memory or from the file, so the empty
    // result shows that the token change cleared both.
    fail_catalog(500);
    EXPECT_TRUE(store.refresh_remote().empty());
    store.set_session_token();
    EXPECT_EQ(store.session_token(), "");
}

// The token read from the vault after start-up belongs to the session that wrote the cache file.
TEST_F(Catalog, AdoptingTheStoredTokenKeepsTheCacheFile) {
    set_catalog({raw_entry("a", "Alpha")});
    {
        // The scope ends this store before the next one is made, so only the file carries the list
        // over.
        auto earlier_run = make_store("kept");
        earlier_run.refresh_remote();
    }
    const std::string cached = remote_file();
    EXPECT_NE(cached, "[]");
    // Starts with no token, which adoption requires. Going through set_session_token would count
    // as a change of token and empty the file.
    auto store = make_store();
    store.adopt_stored_session_token("kept");
    EXPECT_EQ(store.session_token(), "kept");
    EXPECT_EQ(remote_file(), cached);
    store.adopt_stored_session_token("other");  // a token is held: nothing changes
    EXPECT_EQ(store.session_token(), "kept");
}

TEST_F(Catalog, RecordedInstallMakesTheNextListFetchAgain) {
    // The slash in the slug has to be sent as %2F, or it would split the path into another
    // segment.
    set_catalog({raw_entry("a/b", "Alpha")});
    auto store = make_store();
    store.list_items();
    EXPECT_TRUE(store.record_install("a/b"));
    EXPECT_EQ(locked(install_targets), std::vector<std::string>{"/api/v1/discover/a%2Fb/install"});
    EXPECT_EQ(locked(install_bodies), std::vector<std::string>{"{}"});
    // The clock has not moved, so the second list request can come only from the recorded install
    // ending the hold.
    store.list_items();
    EXPECT_EQ(lists(), 2);
    EXPECT_FALSE(store.record_install(""));  // the list address answers GET only
}

TEST_F(Catalog, MapsRawEntriesWithTheirFallbacks) {
    // With no slug the id becomes the catalog_id, and version 0 is raised to 1. A missing
    // character stays null, while missing stats become a full set of zeros.
    const Json bare = DiscoverStore::map_remote_entry(Json{{"id", "x1"}, {"version", 0}});
    EXPECT_EQ(bare["catalog_id"], "x1");
    EXPECT_EQ(bare["name"], "Unnamed");
    EXPECT_EQ(bare["category"], "Other");
    EXPECT_EQ(bare["creator_handle"], "Quellor");
    EXPECT_EQ(bare["access_tier"], "free");
    EXPECT_EQ(bare["version"], 1);
    EXPECT_EQ(bare["character"], Json());
    EXPECT_EQ(bare["stats"], Json({{"installs", 0},
                                   {"favorites", 0},
                                   {"rating_average", 0.0},
                                   {"rating_count", 0},
                                   {"repeat_chat_rate", 0.0},
                                   {"reports", 0}}));
    // slug wins over id, the absent summary is taken from description, and the number 1 in
    // featured becomes true. Keys the mapping does not know are dropped.
    const Json full = DiscoverStore::map_remote_entry(Json{{"slug", "s"},
                                                           {"id", "x"},
                                                           {"description", "D"},
                                                           {"featured", 1},
                                                           {"character", {{"id", "c9"}}},
                                                           {"portrait_url", "http://h/p.png"},
                                                           {"version", 3},
                                                           {"unknown", true}});
    EXPECT_EQ(full["catalog_id"], "s");
    EXPECT_EQ(full["character_id"], "c9");
    EXPECT_EQ(full["summary"], "D");
    EXPECT_EQ(full["description"], "D");
    EXPECT_EQ(full["featured"], true);
    EXPECT_EQ(full["version"], 3);
    EXPECT_EQ(full["source"], "remote");
    EXPECT_FALSE(full.contains("unknown"));
}

TEST_F(Catalog, LocalPreviewWithAPublishedCounterpartIsDropped) {
    auto store = make_store();
    // The client_submission_id is what links this preview to its published entry further down,
    // where the character has a different id.
    const Json mine = {{"id", "c-1"},
                       {"name", "Mira"},
                       {"_folder", "/x"},
                       {"publishing", {{"client_submission_id", "cs-1"}}}};
    const Json other = {{"id", "c-2"}, {"name", "Tom"}};
    const Json entry = store.add_local_preview(mine);
    EXPECT_EQ(entry["catalog_id"], "local-c-1");
    EXPECT_EQ(entry["creator_handle"], "Local Creator");
    EXPECT_FALSE(entry["character"].contains("_folder"));
    store.add_local_preview(other);
    store.add_local_preview(mine);  // replaced in place, not added twice
    ASSERT_EQ(preview_file().size(), 2u);
    EXPECT_EQ(preview_file()[0]["character_id"], "c-1");

    // The ids differ, "server-side" against "c-1", so only the shared "cs-1" can make the match.
    // list_items then returns the remote Mira and also removes her preview from the file.
    set_catalog({raw_entry(
        "mira", "Mira",
        {{"character",
          {{"id", "server-side"}, {"publishing", {{"client_submission_id", "cs-1"}}}}}})});
    EXPECT_EQ(names(store.list_items()), (std::vector<std::string>{"Mira", "Tom"}));
    ASSERT_EQ(preview_file().size(), 1u);
    EXPECT_EQ(preview_file()[0]["character_id"], "c-2");
    // The list entry already carried the submission id, so no detail request was needed to decide.
    EXPECT_TRUE(locked(detail_targets).empty());

    store.remove_local_preview("c-2");
    EXPECT_EQ(preview_file(), Json::array());
}

TEST_F(Catalog, RemovedPreviewsComeBackOnceAndAsTheyWere) {
    auto store = make_store();
    store.add_local_preview({{"id", "c-1"}, {"name", "Mira"}});
    store.add_local_preview({{"id", "c-2"}, {"name", "Tom"}});
    const Json before = preview_file();
    // An unknown id removes nothing and returns an empty list, which is no error.
    EXPECT_TRUE(store.remove_local_preview("c-9").empty());

    // The removed entries are returned whole, so a caller can pass them back to
    // restore_local_previews if a later step fails.
    const auto removed = store.remove_local_preview("c-1");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], before[0]);
    ASSERT_EQ(preview_file().size(), 1u);

    store.restore_local_previews(removed);
    store.restore_local_previews(removed);  // already back: not added twice
    ASSERT_EQ(preview_file().size(), 2u);
    // A restored preview goes to the end: the order was Mira, Tom and is now Tom, Mira. Its
    // content is unchanged.
    EXPECT_EQ(preview_file()[1], before[0]);
}

TEST_F(Catalog, MatchingNameAndCreatorFetchesTheDetailOnce) {
    auto store = make_store();
    store.add_local_preview(
        {{"id", "c-1"}, {"name", "Mira Vale"}, {"publishing", {{"creator_handle", "Inkwell"}}}});
    store.add_local_preview({{"id", "c-2"}, {"name", "Other"}});
    // Differs from the preview in case and outer spaces only, and has no character to compare.
    // Such a match on name and creator is just a hint that makes the store ask for the detail.
    set_catalog({raw_entry("mira-vale", " mira vale ", {{"creator_handle", "INKWELL "}}),
                 raw_entry("tom", "Tom")});
    // The detail's character id "c-1" confirms the match, so the preview is dropped. Tom and Other
    // match nothing, which is why just one detail request is recorded.
    set_detail("mira-vale", raw_entry("mira-vale", "Mira Vale", {{"character", {{"id", "c-1"}}}}));
    EXPECT_EQ(names(store.list_items()), (std::vector<std::string>{" mira vale ", "Tom", "Other"}));
    EXPECT_EQ(locked(detail_targets), std::vector<std::string>{"/api/v1/discover/mira-vale"});
    EXPECT_EQ(preview_file().size(), 1u);
}

TEST_F(Catalog, DetailFallsBackToTheRememberedList) {
    set_catalog({raw_entry("a", "Alpha")});
    auto store = make_store();
    // personality is only in the detail, so finding it shows that the detail was used and not the
    // list entry.
    set_detail("a", raw_entry("a", "Alpha", {{"character", {{"id", "c"}, {"personality", "x"}}}}));
    EXPECT_EQ(store.get_item("a").value()["character"]["personality"], "x");
    // Every detail now answers 404, so the entry has to come from the list. "missing" is in
    // neither place and gives no value.
    set_detail("", Json());
    EXPECT_EQ(store.get_item("a").value()["name"], "Alpha");
    EXPECT_FALSE(store.get_item("missing").has_value());
    const Json preview = store.add_local_preview({{"id", "p"}, {"name", "P"}});
    EXPECT_EQ(store.get_item("local-p").value(), preview);
}

// The list names each character by id only; an install takes the definition from the service
// or not at all.
TEST_F(Catalog, InstallableEntryComesOnlyFromTheServiceOrAPreview) {
    set_catalog({raw_entry("a", "Alpha", {{"character", {{"id", "c"}}}})});
    auto store = make_store();
    set_detail("a", raw_entry("a", "Alpha", {{"character", {{"id", "c"}, {"name", "Alpha"}}}}));
    EXPECT_EQ(store.get_installable_item("a").value()["character"]["name"], "Alpha");
    // Without the detail, get_item still has the list entry to show, but that entry holds only the
    // character's id, so the installable lookup must refuse it.
    set_detail("", Json());
    EXPECT_TRUE(store.get_item("a").has_value());
    EXPECT_FALSE(store.get_installable_item("a").has_value());
    const Json preview = store.add_local_preview({{"id", "p"}, {"name", "P"}});
    EXPECT_EQ(store.get_installable_item("local-p").value(), preview);
}

TEST(CatalogRanking, ScoresFollowTheFormula) {
    // Wraps the stats in the one key these cases need; the empty object shows that missing stats
    // score 0.
    const auto item = [](Json stats) { return Json{{"stats", stats}}; };
    EXPECT_DOUBLE_EQ(DiscoverStore::ranking_score(item(Json::object())), 0.0);
    const Json typical = {{"installs", 99},     {"favorites", 9},           {"rating_average", 4.5},
                          {"rating_count", 20}, {"repeat_chat_rate", 0.25}, {"reports", 1}};
    EXPECT_NEAR(DiscoverStore::ranking_score(item(typical)), 22.178, 0.0005);
    // The two items differ only in their ratings, so the difference isolates that part: 1000
    // ratings of 5.0 are worth 20 points more than none.
    Json rated = typical;
    rated["rating_average"] = 5.0;
    rated["rating_count"] = 1000;
    Json unrated = typical;
    unrated["rating_average"] = 0;
    unrated["rating_count"] = 0;
    EXPECT_DOUBLE_EQ(
        DiscoverStore::ranking_score(item(rated)) - DiscoverStore::ranking_score(item(unrated)),
        20.0);
    // Negative counts score like zero, so negative reports cannot raise a score.
    EXPECT_DOUBLE_EQ(DiscoverStore::ranking_score(item({{"installs", -50}, {"reports", -3}})), 0.0);
    // Extreme input must not give infinity or NaN, since a NaN score would break the ordering a
    // sort relies on.
    const Json huge = {{"installs", 1e308}, {"reports", std::numeric_limits<double>::infinity()}};
    EXPECT_TRUE(std::isfinite(DiscoverStore::ranking_score(item(huge))));
}

TEST_F(Catalog, FiltersAndSorts) {
    // Entries a and c get the same stats on purpose, so every sort by score or rating has a tie to
    // settle.
    const auto stats = [](int installs, double rating, int count) {
        return Json{{"installs", installs}, {"rating_average", rating}, {"rating_count", count}};
    };
    set_catalog({
        raw_entry("a", "Harbour Pilot",
                  {{"stats", stats(10, 4.0, 5)},
                   {"published_at", "2025-01-02"},
                   {"category", "Companion"}}),
        raw_entry(
            "b", "Night Owl",
            {{"stats", stats(500, 3.0, 100)}, {"published_at", "2025-03-01"}, {"featured", true}}),
        raw_entry("c", "Quiet Tutor",
                  {{"stats", stats(10, 4.0, 5)}, {"summary", "teaches PILOTS"}}),
        raw_entry("d", "Star Gazer",
                  {{"stats", stats(40, 4.8, 9)},
                   {"published_at", "2025-02-01"},
                   {"category", "companion"}}),
    });
    auto store = make_store();
    // Has no stats or published_at; the New sort has to date it by reviewed_at.
    store.add_local_preview({{"id", "l"},
                             {"name", "Local One"},
                             {"category", "Companion"},
                             {"publishing", {{"reviewed_at", "2024-12-31"}}}});

    // The query is trimmed and compared without regard to case, and it searches the summary too:
    // Quiet Tutor matches only through "PILOTS".
    EXPECT_EQ(names(store.filtered("  pIlOt ")),
              (std::vector<std::string>{"Harbour Pilot", "Quiet Tutor"}));
    EXPECT_TRUE(store.filtered("no such thing").empty());
    // The category is compared exactly, so Star Gazer with "companion" is left out although it has
    // 40 installs.
    EXPECT_EQ(names(store.filtered("", "Companion", "Most Installed")),
              (std::vector<std::string>{"Harbour Pilot", "Local One"}));

    // Harbour Pilot and Quiet Tutor tie and keep their catalog order.
    const auto trending = names(store.filtered());
    EXPECT_EQ(trending, (std::vector<std::string>{"Night Owl", "Star Gazer", "Harbour Pilot",
                                                  "Quiet Tutor", "Local One"}));
    // An unknown sort name falls back to the default order instead of failing.
    EXPECT_EQ(names(store.filtered("", "All", "Sideways")), trending);
    // An empty category filters nothing, just like "All". The order follows the ratings 4.8, 4.0,
    // 4.0 and 3.0, with the unrated preview last.
    EXPECT_EQ(names(store.filtered("", "", "Top Rated")),
              (std::vector<std::string>{"Star Gazer", "Harbour Pilot", "Quiet Tutor", "Night Owl",
                                        "Local One"}));
    // Newest first: March, February and January 2025, then the preview from 2024-12-31. Quiet
    // Tutor has no date and comes last.
    EXPECT_EQ(names(store.filtered("", "All", "New")),
              (std::vector<std::string>{"Night Owl", "Star Gazer", "Harbour Pilot", "Local One",
                                        "Quiet Tutor"}));
    // Only the first place is checked, as Night Owl is the one featured entry.
    EXPECT_EQ(names(store.filtered("", "All", "Featured"))[0], "Night Owl");
}

}  // namespace
}  // namespace quellor::online
