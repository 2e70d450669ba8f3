#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "config/json_format.h"
#include "config/settings.h"

namespace quellor::online {
class AccountClient;
class DiscoverStore;
struct AccountSession;
}  // namespace quellor::online

namespace quellor::ui {

class Navigator;
class UiCallbackGate;
class WindowFrame;
struct OnlineContext;

// The order of the vault writes, which run on workers: each write takes its turn when it is
// decided, and one that arrives after a later one is dropped, so the last decision stands.
struct VaultWriteOrder {
    std::atomic<std::uint64_t> issued{0};
    std::mutex mutex;  // held across one write, which may block on the credential store
    std::uint64_t applied = 0;

    std::uint64_t next_turn() { return ++issued; }
    // Runs `write` unless a later turn was already written; false when it was dropped.
    bool write_in_turn(std::uint64_t turn, const std::function<void()>& write);
};

// The application's knowledge of the signed-in account: the start-up check, accepting a new
// session, clearing it on sign-out or a 401, and keeping the sidebar's account button and
// "Review" item in line. State lives on the UI thread; service calls run on workers.
class AccountSession : public QObject {
    Q_OBJECT

  public:
    // Uses the context's frame, routes, settings and both online clients.
    AccountSession(QObject* parent, const OnlineContext& context);
    ~AccountSession() override;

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
    // The e-mail of the last account, kept in the settings to prefill the sign-in form.
    QString remembered_email() const;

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

    // Signs in (or registers) on a worker. The session takes the result whatever becomes of the
    // window that asked: the token, the account and the navigation are set even when it was
    // closed meanwhile. `answer` then runs if `asker` still exists: an empty message on success,
    // else the message to show.
    void sign_in(bool register_account, const std::string& email, const std::string& password,
                 QObject* asker, std::function<void(const QString& message)> answer);

    // Worker side of a successful sign-in or registration: keeps the token in the vault (in
    // its turn) and returns the session. Throws AccountError on an empty token or when the
    // vault cannot keep it.
    static online::AccountSession _accept_account_session(const config::Json& reply,
                                                          VaultWriteOrder& vault_order);
    // UI side: both clients take the token and the account becomes known.
    void adopt_session(const online::AccountSession& session);
    // The account becomes known and its e-mail is remembered.
    void adopt_account(const config::Json& account);

    // Safe on any thread, also after the session is gone: the service answered 401 to a call
    // made with `token`. The session is cleared on the UI loop if it still holds that token,
    // whichever window made the call and whether or not it is still open.
    using RejectionReport = std::function<void(const std::string& token)>;
    RejectionReport rejection_report();

    // Forgets the session locally (both tokens and the account at once, the vault on a worker).
    // UI thread.
    void _clear_account_session();
    // Signs out: the logout call runs on a worker with the old token while the local session is
    // cleared at once, so an unreachable service never delays or prevents it.
    void sign_out_account();
    void _refresh_account_navigation_widgets(bool leave_review = true);

  Q_SIGNALS:
    // The known account changed (signed in, signed out, checked or cleared).
    void account_changed();

  private:
    WindowFrame& frame_;
    Navigator& navigator_;
    config::AppSettings& settings_;
    std::shared_ptr<online::AccountClient> client_;
    std::shared_ptr<online::DiscoverStore> discover_;
    std::shared_ptr<UiCallbackGate> gate_;
    std::shared_ptr<VaultWriteOrder> vault_order_ = std::make_shared<VaultWriteOrder>();
    // Counts the user's session changes (sign-in, sign-out, a cleared session): a vault read
    // that started before the latest one is not adopted.
    std::uint64_t session_changes_ = 0;
    bool check_running_ = false;
    // A page asked for a re-render while a check without one was running.
    bool rerender_wanted_ = false;
    bool check_failed_ = false;
};

}  // namespace quellor::ui
