#pragma once

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace quellor::ui {

class AccountSession;
class Navigator;
class RoundedButton;
class WindowFrame;

// The "Quellor Account" window: the account and "Sign Out" while an account is known, else the
// sign-in / registration form. Sign-in runs on a worker; the window may close meanwhile.
class AccountDialog {
  public:
    // Opens (or raises) the window over `frame`'s main window for `session`; a sign-in shows
    // the Discover page. `initial_mode` is "login" or "register".
    static QDialog* open_account_dialog(WindowFrame& frame, Navigator& navigator,
                                        AccountSession& session,
                                        const QString& initial_mode = QStringLiteral("login"));
};

}  // namespace quellor::ui
