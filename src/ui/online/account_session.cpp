/*
 * Holds the account state on the UI thread and feeds it from workers that read the vault or call
 * the service. A stored token is given to both clients and then checked; a sign-in saves its token
 * first and is adopted afterwards. Good results meet in adopt_account, while sign-outs and
 * rejected tokens meet in _clear_account_session; both refresh the navigation and emit
 * account_changed. Late results are sorted out by session_changes_ for the vault read, by
 * comparing tokens for checks and rejections, and by VaultWriteOrder for vault writes.
 */
#include "ui/online/account_session.h"

#include <utility>
#include <variant>

#include <QPointer>

#include "config/json_field.h"
#include "config/worker_pool.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "store/session_token_vault.h"
#include "ui/online/online_context.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/background_task.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui {

namespace {

// The e-mail of the last signed-in account, offered by the sign-in form.
constexpr const char* kAccountEmailKey = "account_email";

// What a background account check found.
struct CheckOutcome {
    std::string token;  // the token that was checked
    // None when the call failed, an empty object when the service replied without an account
    // object. The UI side treats the two differently.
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

// A sign-in worker's answer: the session, or the message to show.
using SignInOutcome = std::variant<online::AccountSession, QString>;

}  // namespace

// The lock is held during the write, so writes run one at a time. If a sign-in has turn 1 and a
// sign-out turn 2, and the sign-out gets here first, applied becomes 2 and the sign-in's write is
// dropped because 1 < 2. A write that throws leaves applied as it was, so it does not block an
// earlier turn still waiting.
bool VaultWriteOrder::write_in_turn(std::uint64_t turn, const std::function<void()>& write) {
    std::lock_guard lock(mutex);
    if (turn < applied) {
        return false;
    }
    write();
    applied = turn;
    return true;
}

AccountSession::AccountSession(QObject* parent, const OnlineContext& context)
    : QObject(parent),
      frame_(context.frame),
      navigator_(context.navigator),
      settings_(context.settings),
      client_(context.account_client),
      discover_(context.discover),
      gate_(std::make_shared<UiCallbackGate>(this)) {}

// Reports from rejection_report hold a plain pointer to this object and reach it through the gate,
// so the gate must close before the members are destroyed.
AccountSession::~AccountSession() {
    gate_->close();
}

bool AccountSession::account_known() const {
    return account_state.has_value() && online::is_account_known(*account_state);
}

bool AccountSession::token_held() const {
    return client_->has_session_token();
}

// Without an account the role is asked of a null JSON value, so callers need no check of their
// own.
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

QString AccountSession::remembered_email() const {
    return QString::fromStdString(config::field_or(settings_, kAccountEmailKey, ""));
}

void AccountSession::start_with_stored_session() {
    check_running_ = true;
    // Compared when the vault answers: if this is 0 and a sign-in has raised the counter to 1, the
    // stored token is ignored.
    const std::uint64_t changes_before = session_changes_;
    run_in_background<std::string>(
        this, [] { return store::load_session_token().value_or(std::string()); },
        [this, changes_before](std::string token) {
            // Must be cleared before _refresh_account_background below, which would otherwise take
            // this vault read for a running check and just note the request.
            check_running_ = false;
            bool rerender = std::exchange(rerender_wanted_, false);
            if (session_changes_ != changes_before) {
                // The user signed in or out while the vault was answering: that stands.
                return;
            }
            if (!token.empty() && !client_->has_session_token()) {
                client_->set_session_token(token);
                discover_->adopt_stored_session_token(token);
                // A Discover page drawn before the token arrived shows no account yet.
                rerender = rerender || frame_.active_page() == QStringLiteral("Discover");
            }
            // With no token held this resets the account state and starts no worker.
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
    // The worker gets its own share of the client and does not touch this object.
    auto client = client_;
    run_in_background<CheckOutcome>(
        this,
        [client] {
            CheckOutcome outcome;
            // Read before the call, so a token replaced while the service answers shows up as a
            // mismatch on the UI side.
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
                // A 401 ends the session, and a filled account is adopted. Anything else counts as
                // a failed check and keeps the token: a reply without an account replaces the
                // state with an empty object, while a failed call leaves the last known account in
                // place.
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
            if (redraw && frame_.active_page() == QStringLiteral("Discover")) {
                _refresh_account_navigation_widgets();
                navigator_.show_discover_page();
            } else {
                // The page on show may be Review here; the refresh leaves it if the account is not
                // an owner's.
                _refresh_account_navigation_widgets();
            }
            Q_EMIT account_changed();
        });
}

void AccountSession::sign_in(bool register_account, const std::string& email,
                             const std::string& password, QObject* asker,
                             std::function<void(const QString& message)> answer) {
    auto client = client_;
    auto vault_order = vault_order_;
    QPointer<QObject> asked_by(asker);
    run_in_background<SignInOutcome>(
        this,
        [client, vault_order, register_account, email, password]() -> SignInOutcome {
            try {
                const config::Json reply = register_account
                                               ? client->register_account(email, password)
                                               : client->login(email, password);
                // The token is saved before the UI adopts the session. If the vault fails, the
                // error becomes the message to show and neither client receives the token.
                return _accept_account_session(reply, *vault_order);
            } catch (const online::AccountError& error) {
                return QString::fromStdString(error.what());
            } catch (const std::exception&) {
                return QStringLiteral("Quellor could not complete the sign-in.");
            }
        },
        [this, asked_by, answer = std::move(answer)](SignInOutcome outcome) {
            const auto* session = std::get_if<online::AccountSession>(&outcome);
            if (session != nullptr) {
                // Adopted before the answer runs, so a page that the answer opens already finds
                // the account.
                adopt_session(*session);
            }
            if (asked_by && answer) {
                // The QString is taken out only when there is no session; std::get would throw on
                // the other alternative.
                answer(session != nullptr ? QString() : std::get<QString>(outcome));
            } else if (session != nullptr && frame_.active_page() == QStringLiteral("Discover")) {
                // The window that asked is gone: the page on show still learns the account.
                navigator_.show_discover_page();
            }
        });
}

online::AccountSession AccountSession::_accept_account_session(const config::Json& reply,
                                                               VaultWriteOrder& vault_order) {
    // Kept outside the try block, so an error about the reply itself is not replaced by the vault
    // message.
    online::AccountSession session = online::session_from_reply(reply);
    try {
        // The turn is drawn after the service has answered. A sign-out decided earlier has a lower
        // turn, so its delayed clearing cannot erase this new token.
        vault_order.write_in_turn(vault_order.next_turn(),
                                  [&session] { store::save_session_token(session.session_token); });
    } catch (const std::exception&) {
        throw online::AccountError(
            "Signed in, but Quellor could not keep the session for the next start.");
    }
    return session;
}

// Raising the counter makes a vault read still under way discard its token. Both clients get the
// new token before adopt_account emits account_changed, so listeners find it in place.
void AccountSession::adopt_session(const online::AccountSession& session) {
    ++session_changes_;
    client_->set_session_token(session.session_token);
    discover_->set_session_token(session.session_token);
    adopt_account(session.account);
}

AccountSession::RejectionReport AccountSession::rejection_report() {
    auto gate = gate_;
    AccountSession* self = this;
    return [gate, self](const std::string& token) {
        gate->post([self, token] {
            // Compared on the UI thread when the report is handled: a late 401 for an old token
            // does nothing once another is held. An empty token is ignored, as it would match the
            // signed-out state.
            if (!token.empty() && self->client_->session_token() == token) {
                self->_clear_account_session();
            }
        });
    };
}

void AccountSession::adopt_account(const config::Json& account) {
    account_state = account;
    check_failed_ = false;
    // A reply without an e-mail keeps the remembered one; only signing out forgets it.
    const std::string text = config::field_or(account, "email", "");
    // The settings file is written only when the e-mail differs, not after each successful check.
    if (!text.empty() && config::field_or(settings_, kAccountEmailKey, "") != text) {
        settings_[kAccountEmailKey] = text;
        save_settings_quietly(settings_);
    }
    _refresh_account_navigation_widgets();
    Q_EMIT account_changed();
}

void AccountSession::_clear_account_session() {
    ++session_changes_;
    // The credential store may block (a D-Bus call): it is told on a worker, in its turn.
    auto vault_order = vault_order_;
    // Drawn here and not in the worker, so the turn follows the order of decisions, whichever
    // worker runs first.
    const std::uint64_t turn = vault_order->next_turn();
    config::start_worker([vault_order, turn] {
        vault_order->write_in_turn(turn, [] { store::clear_session_token(); });
    });
    client_->set_session_token();
    discover_->set_session_token();
    account_state.reset();
    check_failed_ = false;
    _refresh_account_navigation_widgets();
    Q_EMIT account_changed();
}

void AccountSession::sign_out_account() {
    // Copied before _clear_account_session empties the client, because the logout call still needs
    // it.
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
    // Done here and not in _clear_account_session, so a session ended by a 401 keeps its e-mail
    // for the next sign-in.
    settings_[kAccountEmailKey] = "";
    save_settings_quietly(settings_);
    navigator_.show_discover_page();
}

void AccountSession::_refresh_account_navigation_widgets(bool leave_review) {
    if (RoundedButton* account = frame_.account_button()) {
        const bool known = account_known();
        account->configure(
            {{QStringLiteral("text"), known ? _account_access_label() : QStringLiteral("Sign In")},
             {QStringLiteral("fg"), color(known ? "accent" : "muted")}});
    }
    const bool owner = _is_owner();
    if (RoundedButton* review = frame_.review_button()) {
        review->setVisible(owner);
    }
    // An owner who loses the session on Review lands on the chats page. With sign_out_account that
    // is a stop on the way, since it shows Discover last. Passing false for leave_review updates
    // the buttons without changing the page.
    if (leave_review && !owner && frame_.active_page() == QStringLiteral("Review")) {
        navigator_.show_chats_page();
    }
}

}  // namespace quellor::ui
