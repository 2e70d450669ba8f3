#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace quellor::net {
namespace {

using quellor::testing::LoopbackServer;

// Writes each piece as its own chunk, pausing between them so they cross the network apart.
void serve_pieces(httplib::Response& res, std::vector<std::string> pieces) {
    res.set_chunked_content_provider(
        "application/x-ndjson", [pieces](size_t, httplib::DataSink& sink) {
            for (const auto& piece : pieces) {
                sink.write(piece.data(), piece.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            sink.done();
            return true;
        });
}

TEST(HttpStream, LinesSurviveAnyChunkingIncludingSplitCharacters) {
    LoopbackServer srv;
    // "é" is C3 A9 and "😀" is F0 9F 98 80: both are cut between chunks here.
    const std::vector<std::string> pieces = {"{\"t\":\"caf\xC3", "\xA9\"}\n{\"t\":\"\xF0\x9F",
                                             "\x98\x80\"}\r\n\n{\"t\":\"a\"}\n{\"t\"",
                                             ":\"last without newline\"}"};
    srv.server().Get(
        "/s", [&](const httplib::Request&, httplib::Response& res) { serve_pieces(res, pieces); });
    srv.start();
    auto stream = HttpStream::open(json_get(srv.url("/s"), 5s));
    ASSERT_TRUE(stream->wait_for_headers());
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("content-type"), "application/x-ndjson");
    std::vector<std::string> lines;
    while (auto line = stream->next_line()) {
        lines.push_back(*line);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"{\"t\":\"café\"}", "{\"t\":\"😀\"}", "", "{\"t\":\"a\"}",
                                        "{\"t\":\"last without newline\"}"}));
    EXPECT_TRUE(stream->finished());
    EXPECT_EQ(stream->error(), "");
}

TEST(HttpStream, LinesOfABodyThatArrivesWithItsEndAreStillSplit) {
    LoopbackServer srv;
    srv.server().Get("/whole", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("one\ntwo\r\nthree", "application/x-ndjson");
    });
    srv.start();
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto stream = HttpStream::open(json_get(srv.url("/whole"), 5s));
        std::vector<std::string> lines;
        while (auto line = stream->next_line()) {
            lines.push_back(*line);
        }
        ASSERT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    }
}

TEST(HttpStream, CancelWakesAReaderBlockedOnASilentServer) {
    LoopbackServer srv;
    srv.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        srv.hold();
        res.set_content("late\n", "text/plain");
    });
    srv.start();
    HttpRequest request = json_get(srv.url("/silent"), 600s);
    auto stream = HttpStream::open(request);
    std::atomic<bool> reading{false};
    auto reader = std::async(std::launch::async, [stream, &reading] {
        reading = true;
        return stream->next_line();
    });
    ASSERT_TRUE(testing::wait_until([&] { return reading.load(); }));
    stream->cancel();
    // The server is still holding the answer: only cancel can end the read.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reader.get().has_value());
    EXPECT_TRUE(stream->cancelled());
    EXPECT_FALSE(stream->next_line().has_value());
    srv.release();
}

TEST(HttpStream, CancelFromAnotherThreadAfterTheReaderDroppedItIsSafe) {
    LoopbackServer srv;
    srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("a\nb\n", "text/plain");
    });
    srv.start();
    auto stream = HttpStream::open(json_get(srv.url("/x"), 5s));
    std::weak_ptr<HttpStream> watcher = stream;
    std::thread canceller([keep = stream] {
        keep->cancel();
        keep->cancel();
    });
    stream.reset();
    canceller.join();
    EXPECT_TRUE(watcher.expired());
}

TEST(HttpRequest, ReadTimeoutOnASilentServer) {
    LoopbackServer srv;
    srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        srv.hold();
        res.set_content("{}", "application/json");
    });
    srv.start();
    const HttpResponse response = http_request(json_get(srv.url("/slow"), 300ms));
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.error, "The request timed out.");
    srv.release();
}

TEST(HttpRequest, StatusHeadersAndBodies) {
    LoopbackServer srv;
    srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Method", req.method);
        res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"error":"nope"})", "application/json");
    });
    srv.start();
    const HttpResponse created =
        http_request(json_post(srv.url("/echo"), config::Json{{"a", "é"}}, 5s));
    EXPECT_TRUE(created.ok());
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.header("x-method"), "POST");
    EXPECT_EQ(created.body, "application/json|{\"a\":\"é\"}");

    const HttpResponse missing = http_request(json_get(srv.url("/missing"), 5s));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error, "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"nope"})");
}

TEST(HttpRequest, RangeAsksForTheRest) {
    LoopbackServer srv;
    srv.server().Get("/file", [](const httplib::Request& req, httplib::Response& res) {
        // The server library answers the range itself; the request must have asked for it.
        res.set_header("X-Asked", req.get_header_value("Range"));
        res.set_content("0123456789", "application/octet-stream");
    });
    srv.start();
    HttpRequest request = json_get(srv.url("/file"), 5s);
    request.range_start = 4;
    const HttpResponse response = http_request(request);
    EXPECT_EQ(response.header("x-asked"), "bytes=4-");
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, "456789");
}

TEST(HttpRequest, Failures) {
    LoopbackServer srv;
    srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(100000, 'x'), "text/plain");
    });
    srv.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop");
    });
    srv.start();

    HttpRequest big = json_get(srv.url("/big"), 5s);
    big.max_body_bytes = 1000;
    const HttpResponse too_big = http_request(big);
    EXPECT_EQ(too_big.error, "The answer was larger than allowed.");
    EXPECT_TRUE(too_big.body.empty());

    const HttpResponse to_file = http_request(json_get(srv.url("/to-file"), 5s));
    EXPECT_FALSE(to_file.ok());
    EXPECT_EQ(to_file.error, "The address uses a protocol that is not allowed.");
    EXPECT_TRUE(to_file.body.empty());

    const HttpResponse loop = http_request(json_get(srv.url("/loop"), 5s));
    EXPECT_EQ(loop.error, "The server redirected too many times.");

    const HttpResponse direct_file = http_request(json_get("file:///etc/passwd", 5s));
    EXPECT_FALSE(direct_file.ok());
    EXPECT_TRUE(direct_file.body.empty());

    const std::string closed_url = srv.url("/big");
    srv.stop();
    const HttpResponse refused = http_request(json_get(closed_url, 5s));
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.error, "Could not connect to the server.");
}

// A password or token never follows a redirect off its origin: another port (another origin on
// the same host) is refused before anything is sent there; the same origin is followed.
TEST(HttpRequest, CredentialRequestsFollowRedirectsOnlyWithinTheirOrigin) {
    LoopbackServer elsewhere;
    std::atomic<int> elsewhere_hits{0};
    elsewhere.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content("{}", "application/json");
    });
    elsewhere.start();
    LoopbackServer origin;
    // Addresses are formed when asked: the port is known only once the server runs.
    const auto redirect = [](int status, std::function<std::string()> location) {
        return [status, location](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", location());
        };
    };
    origin.server().Post("/307-away", redirect(307, [&] { return elsewhere.url("/login"); }));
    origin.server().Post("/308-away", redirect(308, [&] { return elsewhere.url("/login"); }));
    origin.server().Post("/308-home", redirect(308, [&] { return origin.url("/target"); }));
    origin.server().Post("/308-relative", redirect(308, [] { return std::string("/target"); }));
    origin.server().Post("/target", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    origin.start();

    struct Case {
        const char* path;
        bool credentials;
        bool followed;
        int elsewhere_hits;
    };
    const Case cases[] = {
        {"/307-away", true, false, 0}, {"/308-away", true, false, 0},
        {"/308-home", true, true, 0},  {"/308-relative", true, true, 0},
        {"/307-away", false, true, 1},  // a download without credentials may move hosts
    };
    for (const Case& c : cases) {
        elsewhere_hits = 0;
        HttpRequest request = json_post(origin.url(c.path), {{"password", "secret"}}, 5s);
        request.same_origin_redirects_only = c.credentials;
        const HttpResponse response = http_request(request);
        EXPECT_EQ(response.ok(), c.followed) << c.path << " " << response.error;
        EXPECT_EQ(elsewhere_hits.load(), c.elsewhere_hits) << c.path;
        if (c.followed && c.credentials) {
            EXPECT_EQ(response.body, R"({"password":"secret"})") << c.path;
        }
        if (!c.followed) {
            EXPECT_EQ(response.error,
                      "The server redirected the request to another address, which is not "
                      "followed.");
        }
    }
}

}  // namespace
}  // namespace quellor::net
