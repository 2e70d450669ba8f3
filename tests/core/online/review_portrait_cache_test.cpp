#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "online/portrait_cache.h"
#include "online/review_portrait_cache.h"
#include "support/test_env.h"

namespace quellor::online {
namespace {

namespace fs = std::filesystem;

TEST(ReviewPortraitCache, ExtensionFollowsTheContentType) {
    const struct {
        const char* type;
        const char* extension;
    } cases[] = {
        {"image/png", ".png"}, {"image/jpeg; charset=x", ".jpg"},    {" IMAGE/WEBP ", ".webp"},
        {"image/gif", ".img"}, {"application/octet-stream", ".img"}, {"", ".img"}};
    for (const auto& c : cases) {
        EXPECT_EQ(review_portrait_extension(c.type), c.extension) << c.type;
    }
}

TEST(ReviewPortraitCache, GifIsCachedAsImgAndReadBackWithoutFetching) {
    testing::TempAppData data;
    int fetches = 0;
    auto fetch = [&fetches] {
        ++fetches;
        return PortraitBytes{"GIF89a-bytes", "image/gif"};
    };
    const auto first = _review_portrait_path({" sub/1 ", ""}, fetch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename().string(), cache_digest_name("sub/1") + ".img");
    EXPECT_EQ(first->parent_path(), config::data_locations().REVIEW_PORTRAIT_CACHE_DIR);
    const auto second = _review_portrait_path({"sub/1", ""}, fetch);
    EXPECT_EQ(second, first);
    EXPECT_EQ(fetches, 1);

    // A submission that changed on the service is fetched again.
    forget_review_portrait({"sub/1", ""});
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_EQ(_review_portrait_path({"sub/1", ""}, fetch), first);
    EXPECT_EQ(fetches, 2);
}

TEST(ReviewPortraitCache, NoBytesOrAFailedFetchGiveNone) {
    testing::TempAppData data;
    EXPECT_FALSE(_review_portrait_path({"a", "1"}, [] { return PortraitBytes{"", "image/png"}; }));
    EXPECT_FALSE(_review_portrait_path({"a", "1"},
                                       []() -> PortraitBytes { throw std::runtime_error("x"); }));
    EXPECT_FALSE(_review_portrait_path({"  ", "1"}, [] {
        return PortraitBytes{"x", "image/png"};
    }));
}

// A resubmission keeps the id and raises the revision: its portrait is fetched anew, and each
// revision keeps its own file.
TEST(ReviewPortraitCache, EachRevisionHasItsOwnPortrait) {
    testing::TempAppData data;
    std::string served = "first-portrait";
    int fetches = 0;
    auto fetch = [&] {
        ++fetches;
        return PortraitBytes{served, "image/png"};
    };
    const auto first =
        _review_portrait_path(review_portrait_key({{"id", "s"}, {"revision", 1}}), fetch);
    served = "second-portrait";
    const auto second =
        _review_portrait_path(review_portrait_key({{"id", "s"}, {"revision", 2}}), fetch);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(config::read_file(*second).value_or(""), "second-portrait");
    EXPECT_EQ(_review_portrait_path(review_portrait_key({{"id", "s"}, {"revision", "1"}}), fetch),
              first);
    EXPECT_EQ(fetches, 2);
}

TEST(ReviewPortraitCache, KeyReadsTextOrWholeNumbers) {
    const struct {
        config::Json submission;
        std::string id;
        std::string revision;
    } cases[] = {
        {{{"id", "s"}, {"revision", 3}}, "s", "3"},
        {{{"id", 12}, {"revision", " 4 "}}, "12", "4"},
        {{{"id", "s"}}, "s", ""},
        {{{"id", nullptr}, {"revision", nullptr}}, "", ""},
        {{{"id", "s"}, {"revision", 1.5}}, "s", ""},
        {config::Json(), "", ""},
    };
    for (const auto& c : cases) {
        const ReviewPortraitKey key = review_portrait_key(c.submission);
        EXPECT_EQ(key.submission_id, c.id) << c.submission.dump();
        EXPECT_EQ(key.revision, c.revision) << c.submission.dump();
    }
}

TEST(ReviewPortraitCache, ShownPortraitIsCurrentOnlyWithTheSameBytes) {
    testing::TempAppData data;
    const fs::path shown = data.root() / "shown.png";
    config::write_file_atomically(shown, "portrait-a");
    EXPECT_TRUE(shown_portrait_is_current(shown, {"portrait-a", "image/png"}));
    EXPECT_FALSE(shown_portrait_is_current(shown, {"portrait-b", "image/png"}));
    EXPECT_FALSE(shown_portrait_is_current(shown, {"", ""}));
    EXPECT_FALSE(shown_portrait_is_current(data.root() / "missing.png", {"portrait-a", ""}));
    EXPECT_TRUE(shown_portrait_is_current(std::nullopt, {"", ""}));
    EXPECT_FALSE(shown_portrait_is_current(std::nullopt, {"portrait-a", "image/png"}));
}

}  // namespace
}  // namespace quellor::online
