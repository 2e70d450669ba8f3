#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/engine_control.h"
#include "engine/engine_installer.h"
#include "support/engine_program_fixture.h"
#include "support/download_host.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace quellor::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quellor::testing::LoopbackServer;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

using quellor::testing::DownloadHost;
using quellor::testing::kArchiveName;
using quellor::testing::make_tgz;
using quellor::testing::Member;
using quellor::testing::noise;

// Everything one installation run reported.
struct InstallRun {
    std::optional<std::string> error;
    std::vector<EngineInstallUpdate> updates;
    std::vector<std::chrono::seconds> waits;

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& u : updates) {
            if (u.status) {
                out.push_back(*u.status);
            }
        }
        return out;
    }
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const auto& u : updates) {
            if (u.detail) {
                out.push_back(*u.detail);
            }
        }
        return out;
    }
};

// A fresh data folder, an engine address nobody serves yet, an empty search path and a private
// download folder. Stops every engine that an installation started.
class InstallerTest : public ::testing::Test {
  protected:
    TempAppData data;
    ScopedEnv path{"PATH", (data.root() / "nothing").string()};
    ScopedEnv host{"OLLAMA_HOST",
                   "127.0.0.1:" + std::to_string(quellor::testing::free_loopback_port())};
    fs::path downloads = data.root() / "downloads";
    fs::path pid_file = data.root() / "engine.pid";
    fs::path ran_marker = data.root() / "engine-ran";
    DownloadHost host_server;

    InstallerTest() {
        fs::create_directories(downloads);
        fs::create_directories(data.root() / "nothing");
    }
    ~InstallerTest() override {
        std::ifstream in(pid_file);
        long id = 0;
        while (in >> id) {
            ::kill(static_cast<pid_t>(id), SIGTERM);
        }
    }

    // The engine program of the archive: records each start, then becomes the fake engine.
    std::string engine_script(const std::string& version_exit = "") const {
        std::string script = "#!/bin/sh\necho \"$@\" >> '" + ran_marker.string() + "'\n";
        if (!version_exit.empty()) {
            script += "[ \"$1\" = --version ] && exit " + version_exit + "\n";
        }
        script += "[ \"$1\" = serve ] && echo $$ >> '" + pid_file.string() + "'\n";
        script += std::string("exec '") + QUELLOR_FAKE_OLLAMA_PATH + "' \"$@\"\n";
        return script;
    }

    std::string good_archive(const std::string& version_exit = "") const {
        return make_tgz({{"./bin/ollama", engine_script(version_exit), 0755, ""},
                         {"./lib/ollama/libggml.so.1.2", noise(3 * 1024 * 1024 + 12345), 0644, ""},
                         {"./lib/ollama/libggml.so.1", "", 0, "libggml.so.1.2"}});
    }

    EngineInstallOptions options(InstallRun& run) const {
        EngineInstallOptions o;
        o.url = host_server.url();
        o.checksum_url = host_server.checksum_url();
        o.download_dir = downloads;
        o.timeout = 10s;
        o.start_wait = {200, 25ms};
        o.retry_wait = [&run](std::chrono::seconds s) { run.waits.push_back(s); };
        return o;
    }

    InstallRun install() {
        InstallRun run;
        auto installer = EngineInstall::create();
        run.error = installer->install_engine(
            options(run), [&run](const EngineInstallUpdate& u) { run.updates.push_back(u); });
        return run;
    }

    fs::path archive_file() const { return downloads / kArchiveName; }
    fs::path part_file() const { return downloads / (std::string(kArchiveName) + ".part"); }
    fs::path engine_program() const { return user_engine_dir() / "bin" / "ollama"; }
};

TEST_F(InstallerTest, FreshDownloadIsVerifiedUnpackedAndStarted) {
    host_server.publish(good_archive());
    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    const auto statuses = run.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "Downloading Ollama from 127.0.0.1...");
    EXPECT_EQ(statuses[statuses.size() - 2], "Verifying the Ollama installer...");
    EXPECT_EQ(statuses.back(), "Installing the local AI engine...");
    // Without Content-Length or Content-Range the size is unknown.
    EXPECT_EQ(run.details().front(), "1 MB downloaded");
    EXPECT_EQ(host_server.range_headers(), std::vector<std::string>{""});

    EXPECT_TRUE(fs::is_regular_file(engine_program()));
    EXPECT_TRUE(fs::is_symlink(user_engine_dir() / "lib" / "ollama" / "libggml.so.1"));
    EXPECT_EQ(find_ollama_exe(), engine_program());
    EXPECT_TRUE(ollama_running());
    // The archive is gone, the partial file too.
    EXPECT_FALSE(fs::exists(archive_file()));
    EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(InstallerTest, APartialDownloadResumesWithRange) {
    const std::string archive = good_archive();
    host_server.publish(archive);
    const std::size_t held = 1024 * 1024 + 777;
    std::ofstream(part_file(), std::ios::binary) << archive.substr(0, held);

    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.statuses().front(), "Resuming Ollama download...");
    EXPECT_EQ(host_server.range_headers(),
              std::vector<std::string>{"bytes=" + std::to_string(held) + "-"});
    const std::string total_mb = std::to_string((archive.size() + 524288) / 1048576);
    ASSERT_FALSE(run.details().empty());
    EXPECT_EQ(run.details().front(), "2 MB / " + total_mb + " MB");
    EXPECT_EQ(run.details().back(), total_mb + " MB / " + total_mb + " MB");
    double last_percent = 0;
    for (const auto& u : run.updates) {
        last_percent = u.percent.value_or(last_percent);
    }
    EXPECT_DOUBLE_EQ(last_percent, 100.0);
}

TEST_F(InstallerTest, AServerThatIgnoresRangeRestartsFromZero) {
    const std::string archive = good_archive();
    host_server.publish(archive);
    host_server.honour_range = false;
    // Bytes that do not belong to the file: appending to them would fail the checksum.
    std::ofstream(part_file(), std::ios::binary) << std::string(5000, 'x');

    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    EXPECT_EQ(host_server.range_headers(), std::vector<std::string>{"bytes=5000-"});
    EXPECT_TRUE(fs::is_regular_file(engine_program()));
}

TEST_F(InstallerTest, APartThatDoesNotContinueTheFileStartsOver) {
    const std::string archive = good_archive();
    host_server.publish(archive);
    std::ofstream(part_file(), std::ios::binary) << archive.substr(0, 5000);
    host_server.wrong_range_start = 100;
    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    EXPECT_EQ(host_server.range_headers(), (std::vector<std::string>{"bytes=5000-", ""}));
}

TEST_F(InstallerTest, ADroppedConnectionIsRetriedFromWhereItBroke) {
    const std::string archive = good_archive();
    host_server.publish(archive);
    host_server.drops_left = 2;
    host_server.drop_after = 1024 * 1024 + 300 * 1024;

    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    EXPECT_EQ(run.waits, (std::vector<std::chrono::seconds>{5s, 10s}));
    const auto statuses = run.statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "Download paused. Retrying automatically (2/6)..."),
              statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                        "Download paused. Retrying automatically (3/6)..."),
              statuses.end());
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), "Resuming Ollama download..."), 1);
    const auto details = run.details();
    EXPECT_NE(std::find(details.begin(), details.end(), "1 MB safely retained"), details.end());
    // Each new attempt asks only for what is still missing (how much of a broken-off answer
    // reached us before the break is up to the network).
    const auto ranges = host_server.range_headers();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[2].rfind("bytes=", 0), 0u);
    // The archive passed its checksum, so the pieces were joined without a gap or overlap.
    EXPECT_TRUE(ollama_running());
}

TEST_F(InstallerTest, AFileChangedOnTheServerSinceTheBreakRestartsWhole) {
    // The first run breaks off again and again and keeps a part of the old release.
    host_server.publish(good_archive());
    host_server.etag = "\"release-1\"";
    host_server.drops_left = INSTALLER_DOWNLOAD_ATTEMPTS;
    host_server.drop_after = 300 * 1024;
    ASSERT_TRUE(install().error.has_value());
    ASSERT_GT(fs::file_size(part_file()), 0u);

    // A new release behind the same address: joining its tail to the old head would fail the
    // checksum, so the resume names the version it holds and gets the new file whole.
    host_server.publish(good_archive("0"));
    host_server.etag = "\"release-2\"";
    const auto requests_before = host_server.range_headers().size();
    const InstallRun run = install();
    ASSERT_EQ(run.error, std::nullopt);
    const auto if_ranges = host_server.if_range_headers();
    ASSERT_EQ(if_ranges.size(), requests_before + 1);
    EXPECT_EQ(if_ranges.front(), "");
    EXPECT_EQ(if_ranges.back(), "\"release-1\"");
    EXPECT_TRUE(ollama_running());
    EXPECT_FALSE(fs::exists(part_file()));
}

TEST(InstallerWorker, AnUnexpectedErrorIsReportedNotFatal) {
    TempAppData data;
    LoopbackServer srv;
    srv.server().Get("/gone.tgz",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    srv.start();
    EngineInstallOptions o;
    o.url = srv.url("/gone.tgz");
    o.checksum_url = srv.url("/none");
    o.download_dir = data.root();
    o.retry_wait = [](std::chrono::seconds) { throw std::runtime_error("raw library text"); };
    std::mutex mutex;
    std::optional<std::optional<std::string>> finished;
    auto install = EngineInstall::start(
        o, [](const EngineInstallUpdate&) {},
        [&](const std::optional<std::string>& error) {
            std::lock_guard lock(mutex);
            finished = error;
        });
    ASSERT_TRUE(quellor::testing::wait_until([&] {
        std::lock_guard lock(mutex);
        return finished.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(*finished, std::string(UNEXPECTED_INSTALL_FAILURE));
}

TEST_F(InstallerTest, SixFailedAttemptsEndWithTheLastError) {
    host_server.publish(good_archive());
    host_server.error_status = 503;
    const InstallRun run = install();
    EXPECT_EQ(run.error, "The download server answered with HTTP status 503.");
    EXPECT_EQ(run.waits, (std::vector<std::chrono::seconds>{5s, 10s, 15s, 20s, 20s}));
    EXPECT_EQ(host_server.range_headers().size(), 6u);
    const auto statuses = run.statuses();
    EXPECT_EQ(statuses[2], "Retrying Ollama download (2/6)...");
    EXPECT_EQ(statuses[statuses.size() - 2], "Download paused. Retrying automatically (6/6)...");
    EXPECT_EQ(statuses.back(), "Retrying Ollama download (6/6)...");
}

struct RejectCase {
    const char* what;
    std::optional<std::string> listed_digest;  // none: the real digest
    bool list_missing;
};

TEST_F(InstallerTest, ARejectedArchiveIsDeletedAndNeverRun) {
    const std::vector<RejectCase> cases = {
        {"wrong checksum", std::string(64, 'a'), false},
        {"archive not in the list", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host_server.publish(good_archive(), c.listed_digest);
        if (c.list_missing) {
            host_server.publish(good_archive(), std::nullopt);
            host_server.checksum_list = "abc  ./something-else.tgz\n";
        }
        const InstallRun run = install();
        EXPECT_EQ(run.error, rejected_installer_message());
        EXPECT_FALSE(fs::exists(archive_file()));
        EXPECT_FALSE(fs::exists(part_file()));
        EXPECT_FALSE(fs::exists(user_engine_dir()));
        EXPECT_FALSE(fs::exists(ran_marker));
    }
}

TEST_F(InstallerTest, UnsafeArchivesWriteNothingOutsideTheEngineFolder) {
    const std::vector<std::pair<const char*, std::vector<Member>>> cases = {
        {"parent folder", {{"../escaped", "x", 0644, ""}}},
        {"absolute name", {{"/tmp/quellor-escaped", "x", 0644, ""}}},
        {"link leaving the folder", {{"bin/link", "", 0, "../../../outside"}}},
        {"absolute link", {{"bin/link", "", 0, "/etc"}}},
        {"write through a link",
         {{"bin/dir", "", 0, ".."}, {"bin/dir/../../escaped", "x", 0644, ""}}},
    };
    for (const auto& [what, members] : cases) {
        SCOPED_TRACE(what);
        host_server.publish(make_tgz(members));
        const InstallRun run = install();
        ASSERT_TRUE(run.error.has_value());
        EXPECT_EQ(run.error->rfind("The Ollama download could not be unpacked: ", 0), 0u)
            << *run.error;
        EXPECT_FALSE(fs::exists(user_engine_dir()));
        EXPECT_FALSE(fs::exists(user_engine_dir().parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(data.appdata() / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/quellor-escaped"));
        EXPECT_FALSE(fs::exists(archive_file()));
    }
}

TEST_F(InstallerTest, AnEngineThatFailsItsFirstRunReportsTheExitCode) {
    host_server.publish(good_archive("1"));
    const InstallRun run = install();
    EXPECT_EQ(run.error, "Ollama installation failed with exit code 1.");
    EXPECT_FALSE(fs::exists(user_engine_dir()));
    EXPECT_FALSE(ollama_running());
}

TEST_F(InstallerTest, AnArchiveWithoutTheProgramIsRefused) {
    host_server.publish(make_tgz({{"README", "hello", 0644, ""}}));
    const InstallRun run = install();
    EXPECT_EQ(run.error, "The Ollama download does not contain the engine program.");
}

TEST(InstallerText, HostAndFileName) {
    EXPECT_EQ(engine_download_status("https://ollama.com/download/OllamaSetup.exe"),
              "Downloading Ollama from ollama.com...");
    EXPECT_EQ(detail::installer_file_name("https://h/a/ollama-linux-amd64.tar.zst?x=1"),
              "ollama-linux-amd64.tar.zst");
}

TEST(InstallerCancel, CancelEndsTheWorkerWithoutAFinalCallback) {
    TempAppData data;
    LoopbackServer srv;
    srv.server().Get("/slow.tgz", [&srv](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&srv](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                                 return sink.write("abc", 3);
                                             }
                                             srv.hold();
                                             return false;
                                         });
    });
    srv.start();
    EngineInstallOptions o;
    o.url = srv.url("/slow.tgz");
    o.checksum_url = srv.url("/none");
    o.download_dir = data.root();
    std::atomic<bool> progressed{false};
    std::atomic<bool> finished{false};
    auto install = EngineInstall::start(
        o, [&](const EngineInstallUpdate& u) { progressed = progressed || u.status.has_value(); },
        [&](const std::optional<std::string>&) { finished = true; });
    ASSERT_TRUE(quellor::testing::wait_until([&] { return progressed.load(); }));
    std::weak_ptr<EngineInstall> alive = install;
    install->cancel();
    install.reset();
    ASSERT_TRUE(quellor::testing::wait_until([&] { return alive.expired(); }));
    EXPECT_FALSE(finished.load());
    srv.release();
}

}  // namespace
}  // namespace quellor::engine
