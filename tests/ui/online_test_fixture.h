// The controller against the development service or a scripted one, for the online UI suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include "app/quellor_app.h"
#include "config/model_choices.h"
#include "config/settings.h"
#include "dev_service/dev_service.h"
#include "fake_ollama/fake_engine.h"
#include "online/account_client.h"
#include "store/character_store.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "ui/library/character_card.h"
#include "ui/online/account_session.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"

namespace quellor::online_test {

using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;
namespace dialogs = quellor::ui::dialogs;

// The service is created with this pair and the suites sign in with the same constants, so a
// change here reaches both sides.
inline constexpr const char* OWNER = "owner@dev.test";
inline constexpr const char* OWNER_PASSWORD = "owner-password-1";
// Limit in milliseconds for waits on workers and the network. The QTRY macros return as soon as
// their condition holds, so a passing test does not pay for the large value.
inline constexpr int WAIT_MS = 15000;

// The controller in its own data folder, its service address pointing at `api_base` (the
// development service unless a test gives another).
struct OnlineApp {
    // Settings are written before open() builds the controller, which then finds the model already
    // chosen. With `with_service` false, `service` stays null and the test gives an address
    // through point_at() itself.
    explicit OnlineApp(bool with_service = true) {
        engine.start();
        // A model is installed and chosen, so "Test in Chat" can open the chat page.
        engine.set_installed({config::find_model_choice("lightweight")->model});
        host.emplace("OLLAMA_HOST", engine.base_url());
        auto settings = config::load_config();
        settings["selected_model_id"] = "lightweight";
        config::save_config(settings);
        if (with_service) {
            devservice::DevServiceOptions options;
            options.data_dir = data.root() / "service";
            options.owner_email = OWNER;
            options.owner_password = OWNER_PASSWORD;
            options.seed = true;
            // PBKDF2 time grows with the iteration count, so a low one keeps the registrations and
            // sign-ins of the suites quick.
            options.pbkdf2_iterations = 2000;
            service = std::make_unique<devservice::DevService>(options);
            service->start();
            point_at(service->api_base());
        }
    }
    // The window tree goes first, while the service still answers; the engine, the environment
    // values and the data folder are members and outlast this body.
    ~OnlineApp() {
        dialogs::stop_scripting();
        root.reset();
        if (service) {
            service->stop();
        }
    }
    // emplace() ends the previous override before setting the next, so a test can move the service
    // address while the controller is open.
    void point_at(const std::string& base) { api.emplace("QUELLOR_ACCOUNT_API_BASE", base); }
    // Separate from the constructor so that a test can store a token, change the address or hold
    // the vault before the controller starts.
    void open() { app = new app::QuellorApp(root.get(), true); }

    ui::RoundedButton* button(const char* name, QWidget* in = nullptr) const {
        return (in ? in : root.get())->findChild<ui::RoundedButton*>(QLatin1String(name));
    }
    QDialog* window(const char* name) const {
        // A closed dialog can stay in the tree until its deletion runs, so the name alone is not
        // enough. Null means that no window of that name is showing.
        for (QDialog* found : root->findChildren<QDialog*>(QLatin1String(name))) {
            if (found->isVisible()) {
                return found;
            }
        }
        return nullptr;
    }
    // A missing label and an empty one both give an empty string.
    QString text(const char* name, QWidget* in = nullptr) const {
        auto* shown = (in ? in : root.get())->findChild<QLabel*>(QLatin1String(name));
        return shown ? shown->text() : QString();
    }
    // Signs in through the dialog and waits until the account is known.
    void sign_in(const QString& email, const QString& password) {
        app->open_account_dialog();
        QDialog* dialog = window("account_dialog");
        // QVERIFY returns from this helper, not from the test that called it.
        QVERIFY(dialog);
        dialog->findChild<QLineEdit*>("account_email_entry")->setText(email);
        dialog->findChild<QLineEdit*>("account_password")->setText(password);
        button("account_submit", dialog)->invoke();
        QTRY_VERIFY_WITH_TIMEOUT(app->account_session().account_known(), WAIT_MS);
    }
    std::string register_user(const std::string& email) {
        // Registers over a client of its own, so the controller stays signed out. Needs the
        // development service; a reply without a token gives an empty string.
        const auto reply = online::AccountClient({}, service->api_base())
                               .register_account(email, "user-password-1");
        return reply.value("session_token", std::string());
    }

    TempAppData data;
    fakes::FakeEngine engine;
    std::optional<ScopedEnv> host;
    std::optional<ScopedEnv> api;
    std::unique_ptr<devservice::DevService> service;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    app::QuellorApp* app = nullptr;
};

// A loopback address where nothing listens (a port taken from the system and let go again).
inline std::string unreachable_base() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind() pick a free one; getsockname() then writes the chosen
    // port back here. With 40001 chosen, the result ends in ":40001/api/v1".
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1";
}

inline void write_png(const std::filesystem::path& path) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(QString::fromStdString(path.string()), "PNG");
}

// A character that passes every publication check (scenario and portrait included).
inline store::CharacterRecord complete_character(store::CharacterStore& characters,
                                                 const std::filesystem::path& portrait) {
    write_png(portrait);
    return characters.save_character({{"name", "Wren Alder"},
                                      {"summary", "A lighthouse keeper."},
                                      {"description", "Keeps the light."},
                                      {"category", "Adventure"},
                                      {"scenarios",
                                       {{{"title", "Storm"},
                                         {"setup", "A storm rolls in."},
                                         {"opening_message", "Shut the door!"}}}}},
                                     portrait);
}

// A service whose answers a test writes: each route answers from `reply`, counted; a route can
// be held open until the test lets it go (a slow service).
struct ScriptedService {
    using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;
    ScriptedService() {
        // Runs on the server's threads, so the shared maps are touched under the mutex. The key is
        // method and path without the query, such as "GET /api/v1/discover".
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            bool hold = false;
            {
                std::lock_guard lock(mutex);
                const std::string key = req.method + " " + req.path;
                // Counted before holding, so a count of 1 tells a test that the request has
                // arrived and may be waiting.
                ++counts[key];
                if (replies.count(key) != 0) {
                    // Copied before the hold: an on() made while this request waits does not
                    // change its answer.
                    reply = replies[key];
                }
                hold = held.count(key) != 0;
            }
            if (hold) {
                // wait_for() gives up the mutex while it sleeps, so other requests and release()
                // can go on. After 20 seconds the request is answered even without a release,
                // which is longer than the 15 of WAIT_MS.
                std::unique_lock lock(mutex);
                released.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return held.count(req.method + " " + req.path) == 0; });
            }
            if (reply) {
                // Called without the mutex, so two replies may run at once; state they share needs
                // its own protection.
                reply(req, res);
            } else {
                res.status = 404;
                res.set_content(R"({"ok": false, "error": "missing"})", "application/json");
            }
        };
        server.server().Get(".*", handler);
        server.server().Post(".*", handler);
        server.start();
    }
    ~ScriptedService() {
        // Otherwise a held handler could keep waiting for up to 20 seconds. stop() is explicit
        // because `server`, declared first, is destroyed after the mutex and maps its handler
        // uses.
        release_all();
        server.stop();
    }
    void on(const std::string& key, Reply reply) {
        std::lock_guard lock(mutex);
        replies[key] = std::move(reply);
    }
    void json(const std::string& key, const config::Json& body, int status = 200) {
        on(key, [body, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body.dump(), "application/json");
        });
    }
    void hold(const std::string& key) {
        std::lock_guard lock(mutex);
        held.insert(key);
    }
    void release(const std::string& key) {
        {
            std::lock_guard lock(mutex);
            held.erase(key);
        }
        // Waiters for different routes share one condition variable, so they are all woken and
        // recheck their own key.
        released.notify_all();
    }
    void release_all() {
        {
            std::lock_guard lock(mutex);
            held.clear();
        }
        released.notify_all();
    }
    int count(const std::string& key) {
        std::lock_guard lock(mutex);
        // operator[] adds a missing key with 0, so a route that nobody asked for counts as 0.
        return counts[key];
    }
    std::string base() const { return server.url("/api/v1"); }
    // Sign-in answers with a session for `role`.
    void accept_sign_in(const std::string& role) {
        json("POST /api/v1/auth/login",
             {{"ok", true},
              {"session_token", "scripted-token"},
              {"account", {{"email", "someone@dev.test"}, {"authority", {{"role", role}}}}}});
        json("GET /api/v1/account/me",
             {{"ok", true},
              {"account", {{"email", "someone@dev.test"}, {"authority", {{"role", role}}}}}});
    }

    testing::LoopbackServer server;
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Reply> replies;
    std::map<std::string, int> counts;
    std::set<std::string> held;
};

inline QByteArray png_bytes() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The card of a catalog entry on the Discover grid, or none.
inline ui::CharacterCard* card_of(QWidget* root, const QString& catalog_id) {
    // Cards are replaced when the grid is drawn again, so look one up for each step instead of
    // keeping the pointer.
    for (auto* card : root->findChildren<ui::CharacterCard*>("discover_card")) {
        if (card->property("catalog_id").toString() == catalog_id) {
            return card;
        }
    }
    return nullptr;
}

}  // namespace quellor::online_test
