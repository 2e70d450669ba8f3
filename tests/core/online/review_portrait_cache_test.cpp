#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
    const auto first = _review_portrait_path(" sub/1 ", fetch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename().string(), cache_digest_name("sub/1") + ".img");
    EXPECT_EQ(first->parent_path(), config::data_locations().REVIEW_PORTRAIT_CACHE_DIR);
    const auto second = _review_portrait_path("sub/1", fetch);
    EXPECT_EQ(second, first);
    EXPECT_EQ(fetches, 1);

    // A submission that changed on the service is fetched again.
    forget_review_portrait("sub/1");
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_EQ(_review_portrait_path("sub/1", fetch), first);
    EXPECT_EQ(fetches, 2);
}

TEST(ReviewPortraitCache, NoBytesOrAFailedFetchGiveNone) {
    testing::TempAppData data;
    EXPECT_FALSE(_review_portrait_path("a", [] { return PortraitBytes{"", "image/png"}; }));
    EXPECT_FALSE(
        _review_portrait_path("a", []() -> PortraitBytes { throw std::runtime_error("x"); }));
    EXPECT_FALSE(_review_portrait_path("  ", [] { return PortraitBytes{"x", "image/png"}; }));
}

}  // namespace
}  // namespace quellor::online
