#include "ui/online/account_session.h"

#include <utility>

#include "app/quellor_app.h"
#include "config/settings.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "store/session_token_vault.h"
#include "ui/background_task.h"
#include "ui/rounded_button.h"
#include "ui/theme.h"

namespace quellor::ui {

namespace {

// What a background account check found.
struct CheckOutcome {
    std::string token;  // the token that was checked
    std::optional<config::Json> account;
    bool unauthorized = false;
};

void save_settings_quietly(const config::AppSettings& settings) {
    try {
        config::save_config(settings);
    } catch (const std::exception&) {
        // The account works all the same; only the prefilled e-mail is not remembered.
    }
}

}  // namespace

AccountSession::AccountSession(app::QuellorApp& app, std::shared_ptr<online::AccountClient> client,
                               std::shared_ptr<online::DiscoverStore> discover)
    : QObject(&app), app_(app), client_(std::move(client)), discover_(std::move(discover)) {}

bool AccountSession::account_known() const {
    return account_state.has_value() && online::is_account_known(*account_state);
}

bool AccountSession::token_held() const {
    return client_->has_session_token();
}

std::string AccountSession::_authority_role() const {
    return online::AccountClient::authority_role(account_state.value_or(config::Json()));
}

bool AccountSession::_is_owner() const {
    return _authority_role() == "owner";
}

bool AccountSession::_is_founder() const {
    return _authority_role() == "founder";
}

QString AccountSession::_account_access_label() const {
    return QString::fromStdString(
        online::account_access_label(account_state.value_or(config::Json())));
}

QString AccountSession::account_caption() const {
    return QString::fromStdString(online::account_caption(account_state.value_or(config::Json())));
}

QString AccountSession::account_email() const {
    if (!account_known()) {
        return {};
    }
    const auto it = account_state->find("email");
    return it != account_state->end() && it->is_string()
               ? QString::fromStdString(it->get<std::string>())
               : QString();
}

void AccountSession::start_with_stored_session() {
    check_running_ = true;
    run_in_background<std::string>(
        this, [] { return store::load_session_token().value_or(std::string()); },
        [this](std::string token) {
            check_running_ = false;
            bool rerender = std::exchange(rerender_wanted_, false);
            if (!token.empty() && !client_->has_session_token()) {
                client_->set_session_token(token);
                discover_->adopt_stored_session_token(token);
                // A Discover page drawn before the token arrived shows no account yet.
                rerender = rerender || app_._active_nav_page == QStringLiteral("Discover");
            }
            _refresh_account_background(rerender);
        });
}

void AccountSession::_refresh_account_background(bool rerender) {
    if (!token_held()) {
        account_state.reset();
        return;
    }
    if (check_running_) {
        rerender_wanted_ = rerender_wanted_ || rerender;
        return;
    }
    check_running_ = true;
    rerender_wanted_ = rerender;
    auto client = client_;
    run_in_background<CheckOutcome>(
        this,
        [client] {
            CheckOutcome outcome;
            outcome.token = client->session_token();
            try {
                const config::Json reply = client->account_me();
                const auto it = reply.find("account");
                outcome.account =
                    it != reply.end() && it->is_object() ? *it : config::Json::object();
            } catch (const online::AccountError& error) {
                outcome.unauthorized = error.status == 401;
            } catch (const std::exception&) {
                // Any other failure leaves the account as it was.
            }
            return outcome;
        },
        [this](CheckOutcome outcome) {
            check_running_ = false;
            const bool redraw = std::exchange(rerender_wanted_, false);
            // A sign-in or sign-out while the check ran has the last word.
            if (outcome.token == client_->session_token()) {
                if (outcome.unauthorized) {
                    _clear_account_session();
                } else if (outcome.account && !outcome.account->empty()) {
                    check_failed_ = false;
                    adopt_account(*outcome.account);
                } else {
                    if (outcome.account) {
                        account_state = *outcome.account;
                    }
                    check_failed_ = true;
                }
            }
            // Only a Discover page still on show is drawn again.
            if (redraw && app_._active_nav_page == QStringLiteral("Discover")) {
                app_._refresh_account_navigation_widgets();
                app_.show_discover_page();
            } else {
                _refresh_account_navigation_widgets();
            }
            Q_EMIT account_changed();
        });
}

config::Json AccountSession::_accept_account_session(const config::Json& reply,
                                                     online::AccountClient& client,
                                                     online::DiscoverStore& discover) {
    const online::AccountSession session = online::session_from_reply(reply);
    const std::string& token = session.session_token;
    try {
        store::save_session_token(token);
    } catch (const std::exception&) {
        throw online::AccountError(
            "Signed in, but Quellor could not keep the session for the next start.");
    }
    client.set_session_token(token);
    discover.set_session_token(token);
    return session.account;
}

void AccountSession::adopt_account(const config::Json& account) {
    account_state = account;
    check_failed_ = false;
    const auto email = account.find("email");
    const std::string text =
        email != account.end() && email->is_string() ? email->get<std::string>() : std::string();
    if (!text.empty() || app_.config.value("account_email", std::string()) != text) {
        app_.config["account_email"] = text;
        save_settings_quietly(app_.config);
    }
    _refresh_account_navigation_widgets();
    Q_EMIT account_changed();
}

void AccountSession::_clear_account_session() {
    store::clear_session_token();
    client_->set_session_token();
    discover_->set_session_token();
    account_state.reset();
    check_failed_ = false;
    _refresh_account_navigation_widgets();
    Q_EMIT account_changed();
}

void AccountSession::sign_out_account() {
    const std::string token = client_->session_token();
    if (!token.empty()) {
        // A client of its own keeps the old token for the call; its result is ignored.
        run_in_background<bool>(
            this,
            [token] {
                try {
                    online::AccountClient(token).logout();
                } catch (const std::exception&) {
                    // The local sign-out stands whatever the service says.
                }
                return true;
            },
            [](bool) {});
    }
    _clear_account_session();
    app_.config["account_email"] = "";
    save_settings_quietly(app_.config);
    app_.show_discover_page();
}

void AccountSession::_refresh_account_navigation_widgets(bool leave_review) {
    if (RoundedButton* account = app_._account_nav_button) {
        const bool known = account_known();
        account->configure(
            {{QStringLiteral("text"), known ? _account_access_label() : QStringLiteral("Sign In")},
             {QStringLiteral("fg"), color(known ? "accent" : "muted")}});
    }
    const bool owner = _is_owner();
    if (RoundedButton* review = app_._review_nav_button) {
        review->setVisible(owner);
    }
    if (leave_review && !owner && app_._active_nav_page == QStringLiteral("Review")) {
        app_.show_chats_page();
    }
}

}  // namespace quellor::ui
