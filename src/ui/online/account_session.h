#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "config/json_format.h"

namespace quellor::app {
class QuellorApp;
}
namespace quellor::online {
class AccountClient;
class DiscoverStore;
}  // namespace quellor::online

namespace quellor::ui {

// The application's knowledge of the signed-in account: the start-up check, accepting a new
// session, clearing it on sign-out or a 401, and keeping the sidebar's account button and
// "Review" item in line. State lives on the UI thread; service calls run on workers.
class AccountSession : public QObject {
    Q_OBJECT

  public:
    AccountSession(app::QuellorApp& app, std::shared_ptr<online::AccountClient> client,
                   std::shared_ptr<online::DiscoverStore> discover);

    // The signed-in account as the service describes it; none (or empty) while none is known.
    std::optional<config::Json> account_state;

    bool account_known() const;
    bool token_held() const;
    std::string _authority_role() const;
    bool _is_owner() const;
    bool _is_founder() const;
    // "Owner", "Founder" or "Account".
    QString _account_access_label() const;
    // "Owner Account", "Founder Account" or "Account".
    QString account_caption() const;
    QString account_email() const;

    // The start of the run: reads the token kept by the vault on a worker (the credential store
    // may block), gives it to both clients unless a sign-in came first, then checks it.
    void start_with_stored_session();
    // Checks the held token with the service on a worker. With `rerender` the Discover page is
    // shown again afterwards, else only the navigation is refreshed. One check at a time.
    void _refresh_account_background(bool rerender = false);
    bool check_running() const { return check_running_; }
    // True after a check for the current token ended without an account (service unreachable
    // or an odd reply); the Discover page then offers a retry instead of checking again.
    bool check_failed() const { return check_failed_; }
    void forget_failed_check() { check_failed_ = false; }

    // Worker side of a successful sign-in or registration: keeps the token in the vault and
    // gives it to both clients; returns the account. Throws AccountError on an empty token.
    static config::Json _accept_account_session(const config::Json& reply,
                                                online::AccountClient& client,
                                                online::DiscoverStore& discover);
    // UI side: the account becomes known and its e-mail is remembered.
    void adopt_account(const config::Json& account);

    // Forgets the session locally (vault, both tokens, account). UI thread.
    void _clear_account_session();
    // Signs out: the logout call runs on a worker with the old token while the local session is
    // cleared at once, so an unreachable service never delays or prevents it.
    void sign_out_account();
    void _refresh_account_navigation_widgets(bool leave_review = true);

  Q_SIGNALS:
    // The known account changed (signed in, signed out, checked or cleared).
    void account_changed();

  private:
    app::QuellorApp& app_;
    std::shared_ptr<online::AccountClient> client_;
    std::shared_ptr<online::DiscoverStore> discover_;
    bool check_running_ = false;
    // A page asked for a re-render while a check without one was running.
    bool rerender_wanted_ = false;
    bool check_failed_ = false;
};

}  // namespace quellor::ui
