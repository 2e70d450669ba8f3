#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/atomic_file.h"
#include "config/constants.h"
#include "online/portrait_cache.h"
#include "support/test_env.h"

namespace quellor::online {
namespace {

namespace fs = std::filesystem;

// A loopback image host that counts its requests; stopped and joined at the end.
class ImageHost : public ::testing::Test {
  protected:
    ImageHost() {
        server_.Get("/portraits/nell.png",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        ++hits;
                        user_agent = req.get_header_value("User-Agent");
                        res.set_content("PNG-BYTES", "image/png");
                    });
        server_.Get("/empty.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "image/png");
        });
        server_.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                MAX_PORTRAIT_BYTES + 1, "image/png",
                [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    const std::string chunk(std::min<std::size_t>(length, 65536), 'x');
                    sink.write(chunk.data(), chunk.size());
                    (void)offset;
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        quellor::testing::wait_until([this] { return server_.is_running(); });
    }
    ~ImageHost() override {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    quellor::testing::TempAppData app_data;
    std::atomic<int> hits{0};
    std::string user_agent;

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

TEST(PortraitCacheName, HashOfTheAddressWithItsImageExtension) {
    struct Case {
        const char* url;
        const char* extension;
    };
    const Case cases[] = {
        {"https://x.test/a/nell-harrow.png", ".png"},
        {"https://x.test/a/FACE.JPEG?size=large.gif", ".jpeg"},
        {"https://x.test/a/portrait", ".img"},
        {"https://x.test/a.png/portrait.bmp", ".img"},
    };
    for (const Case& c : cases) {
        const std::string name = portrait_cache_file_name(c.url);
        EXPECT_EQ(name.size(), 32 + std::string(c.extension).size()) << c.url;
        EXPECT_TRUE(name.ends_with(c.extension)) << c.url << " -> " << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
    }
    EXPECT_EQ(portrait_cache_file_name("https://x.test/a/nell-harrow.png"),
              "632622c91fb57640b0b24ec070b10b48.png");
}

TEST_F(ImageHost, DownloadsOnceThenServesTheCachedFile) {
    const auto first = _discover_portrait_path(url("/portraits/nell.png"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->parent_path(), config::data_locations().DISCOVER_PORTRAIT_CACHE_DIR);
    EXPECT_EQ(*config::read_file(*first), "PNG-BYTES");
    EXPECT_EQ(user_agent, "Quellor/" + std::string(config::APP_VERSION));

    const auto again = _discover_portrait_path("  " + url("/portraits/nell.png") + " ");
    EXPECT_EQ(again, first);
    EXPECT_EQ(hits.load(), 1);
}

TEST_F(ImageHost, UnobtainableImagesGiveNothingAndLeaveNoFile) {
    for (const std::string& address :
         {std::string(), std::string("   "), url("/missing.png"), url("/empty.png"),
          url("/huge.png"), std::string("http://127.0.0.1:1/nothing-listens.png")}) {
        EXPECT_EQ(_discover_portrait_path(address), std::nullopt) << address;
    }
    const fs::path cache = config::data_locations().DISCOVER_PORTRAIT_CACHE_DIR;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(cache, ec) || !fs::exists(cache));
}

}  // namespace
}  // namespace quellor::online
