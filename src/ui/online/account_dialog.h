#pragma once

#include <QPointer>
#include <QString>

class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

class RoundedButton;

// The "Quellor Account" window: the account and "Sign Out" while an account is known, else the
// sign-in / registration form. Sign-in runs on a worker; the window may close meanwhile.
class AccountDialog {
  public:
    // Opens (or raises) the window; `initial_mode` is "login" or "register".
    static QDialog* open_account_dialog(app::QuellorApp& app,
                                        const QString& initial_mode = QStringLiteral("login"));
};

}  // namespace quellor::ui
