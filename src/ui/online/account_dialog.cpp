/*
 * Builds the account window and runs the sign-in form in it. The view is chosen once, when the
 * window is built: the account while session.account_known() holds, the form otherwise. The tab
 * buttons, the submit button and a pending sign-in share one Form. A submit is checked locally and
 * handed to session.sign_in; the answer either closes the window and shows Discover, or puts a
 * message into the form and enables the button again. Handlers hold the session and the navigator
 * by reference, so both must outlive the window.
 */
#include "ui/online/account_dialog.h"

#include <memory>
#include <string>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/online/account_session.h"
#include "ui/online/online_widgets.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

const QString kWindowName = QStringLiteral("account_dialog");

void build_account_view(AccountSession& session, QDialog* window, QVBoxLayout* column) {
    QLabel* title = label(window, QStringLiteral("Quellor Account"),
                          {{QStringLiteral("font"), ui_font(20, true)}});
    title->setObjectName(QStringLiteral("account_title"));
    column->addWidget(title);
    column->addWidget(online_ui::muted_text(window, session.account_email(), 450,
                                            QStringLiteral("account_email")));
    column->addSpacing(12);
    QFrame* card = online_ui::box(window, QStringLiteral("account_card"), 18, 16);
    QLabel* caption = label(
        card, session.account_caption(),
        {{QStringLiteral("fg"), color("accent")}, {QStringLiteral("font"), ui_font(14, true)}});
    caption->setObjectName(QStringLiteral("account_caption"));
    card->layout()->addWidget(caption);
    column->addWidget(card);
    column->addStretch(1);
    QPointer<QDialog> guard(window);
    RoundedButton* sign_out = button(window, QStringLiteral("Sign Out"),
                                     [&session, guard] {
                                         // Closing comes first: sign_out_account ends by showing
                                         // the Discover page, and this window would otherwise
                                         // still lie over it with the old account.
                                         if (guard) {
                                             guard->close();
                                         }
                                         session.sign_out_account();
                                     },
                                     false, {{QStringLiteral("bg"), color("panel2")}});
    sign_out->setObjectName(QStringLiteral("account_sign_out"));
    // The safe action has the focus, so a stray Enter closes the window instead of signing out.
    RoundedButton* close = button(window, QStringLiteral("Close"), [guard] {
        if (guard) {
            guard->close();
        }
    });
    close->setObjectName(QStringLiteral("account_close"));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    actions->addWidget(close);
    actions->addWidget(sign_out);
    column->addLayout(actions);
    // Sign Out was created first, and Qt tabs in order of creation by default; this makes the tab
    // order match the row, Close before Sign Out.
    QWidget::setTabOrder(close, sign_out);
    close->setFocus();
}

// The sign-in / registration form and its mode.
struct Form {
    QString mode;
    // The widgets belong to the window, not to the Form. A Form still held by a pending sign-in
    // sees null pointers once they are deleted.
    QPointer<QLabel> title;
    QPointer<QLineEdit> email;
    QPointer<QLineEdit> password;
    QPointer<QLabel> confirm_caption;
    QPointer<QLineEdit> confirm;
    QPointer<QLabel> status;
    QPointer<RoundedButton> submit;
};

QString submit_text(const QString& mode) {
    return mode == QLatin1String("register") ? QStringLiteral("Create Account")
                                             : QStringLiteral("Sign In");
}

// Switches the form in place and uses its widgets without a null check, so they must all exist
// before the first call. The entries keep their text, so an e-mail typed on one tab is still there
// on the other.
void set_mode(Form& form, const QString& mode) {
    form.mode = mode;
    const bool reg = mode == QLatin1String("register");
    form.title->setText(reg ? QStringLiteral("Create a Quellor account")
                            : QStringLiteral("Sign in to Quellor"));
    form.confirm_caption->setVisible(reg);
    form.confirm->setVisible(reg);
    form.status->setText(
        reg ? QStringLiteral("Use at least 10 characters. Quellor never stores this password "
                             "locally.")
            : QString());
    form.submit->configure(QStringLiteral("text"), submit_text(mode));
}

QLabel* caption(QWidget* parent, const QString& text, QLineEdit* buddy) {
    QLabel* shown = label(parent, text, {{QStringLiteral("font"), ui_font(10, true)}});
    shown->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return shown;
}

// Reads the form once, checks it and starts the sign-in. A failed check returns before the button
// is disabled, so the user can correct the entry and submit again. The e-mail is trimmed, but the
// password goes out as typed, since a space may be part of it.
void submit_form(Navigator& navigator, AccountSession& session, QDialog* window,
                 const std::shared_ptr<Form>& form) {
    const std::string email = form->email->text().trimmed().toStdString();
    const std::string password = form->password->text().toStdString();
    const QString mode = form->mode;
    if (mode == QLatin1String("register")) {
        // Characters as the user sees them: an emoji is one, not two UTF-16 units.
        if (form->password->text().toUcs4().size() < 10) {
            // Five emoji of two UTF-16 units each give 10 units but 5 code points, and 5 < 10 ends
            // here.
            form->status->setText(QStringLiteral("Use a password with at least 10 characters."));
            return;
        }
        if (form->password->text() != form->confirm->text()) {
            form->status->setText(QStringLiteral("The passwords do not match."));
            return;
        }
    }
    // Disabled until the answer comes, so a second click does not start another sign-in beside the
    // running one.
    form->submit->configure({{QStringLiteral("text"), QStringLiteral("Working...")},
                             {QStringLiteral("state"), QStringLiteral("disabled")}});
    form->status->setText(QStringLiteral("Contacting %1...").arg(online_ui::site_name()));
    // The session takes the result even if this window is closed meanwhile.
    session.sign_in(
        mode == QLatin1String("register"), email, password, window,
        [&navigator, window, form](const QString& message) {
            // The session calls this only while the window exists, so the plain window pointer and
            // the form's widgets can be used. An empty message means success; the session has
            // adopted the account by then, so the Discover page is drawn with it.
            if (message.isEmpty()) {
                window->close();
                navigator.show_discover_page();
                return;
            }
            form->status->setText(message);
            // The tabs stay usable during the call, so the mode is read again: a form submitted as
            // "login" and switched to "register" meanwhile gets "Create Account" back, matching
            // the fields on show.
            form->submit->configure({{QStringLiteral("text"), submit_text(form->mode)},
                                     {QStringLiteral("state"), QStringLiteral("normal")}});
        });
}

void build_sign_in_form(Navigator& navigator, AccountSession& session, QDialog* window,
                        QVBoxLayout* column, const QString& initial_mode) {
    // Lives as long as the last handler or pending sign-in that holds it. It does not own the
    // buttons, so their handlers make no ownership cycle with it.
    auto form = std::make_shared<Form>();
    form->title = label(window, QString(), {{QStringLiteral("font"), ui_font(20, true)}});
    form->title->setObjectName(QStringLiteral("account_title"));
    column->addWidget(form->title);
    column->addWidget(online_ui::muted_text(
        window,
        QStringLiteral("Sign in only affects online features such as Discover. Your local AI "
                       "conversations do not move to %1.")
            .arg(online_ui::site_name()),
        450, QStringLiteral("account_note")));
    column->addSpacing(8);

    auto* tabs = new QWidget(window);
    auto* tab_row = new QHBoxLayout(tabs);
    tab_row->setContentsMargins(0, 0, 0, 0);
    tab_row->setSpacing(7);
    const QVariantMap tab_look{{QStringLiteral("bg"), color("panel2")},
                               {QStringLiteral("pady"), 5}};
    RoundedButton* to_login = button(
        tabs, QStringLiteral("Sign In"), [form] { set_mode(*form, QStringLiteral("login")); },
        false, tab_look);
    to_login->setObjectName(QStringLiteral("account_tab_login"));
    RoundedButton* to_register = button(
        tabs, QStringLiteral("Create Account"),
        [form] { set_mode(*form, QStringLiteral("register")); }, false, tab_look);
    to_register->setObjectName(QStringLiteral("account_tab_register"));
    tab_row->addWidget(to_login);
    tab_row->addWidget(to_register);
    tab_row->addStretch(1);
    column->addWidget(tabs);
    column->addSpacing(8);

    // The entries are created before their captions, because caption needs the field it names.
    form->email = online_ui::entry(window, QStringLiteral("account_email_entry"), 7);
    // Empty after an explicit sign-out; after a rejected token the last e-mail is still offered.
    form->email->setText(session.remembered_email());
    form->password = online_ui::entry(window, QStringLiteral("account_password"), 7, true);
    form->confirm = online_ui::entry(window, QStringLiteral("account_confirm"), 7, true);
    column->addWidget(caption(window, QStringLiteral("Email"), form->email));
    column->addWidget(form->email);
    column->addSpacing(6);
    column->addWidget(caption(window, QStringLiteral("Password"), form->password));
    column->addWidget(form->password);
    column->addSpacing(6);
    form->confirm_caption = caption(window, QStringLiteral("Confirm password"), form->confirm);
    column->addWidget(form->confirm_caption);
    column->addWidget(form->confirm);
    form->status = online_ui::muted_text(window, QString(), 440, QStringLiteral("account_status"));
    form->status->setAccessibleName(QStringLiteral("Status"));
    column->addWidget(form->status);
    column->addStretch(1);
    QPointer<QDialog> guard(window);
    form->submit = button(
        window, QStringLiteral("Sign In"),
        [&navigator, &session, guard, form] {
            if (guard) {
                submit_form(navigator, session, guard, form);
            }
        },
        true);
    form->submit->setObjectName(QStringLiteral("account_submit"));
    column->addWidget(form->submit, 0, Qt::AlignRight);
    // Must come after all the form's widgets are created, since set_mode uses them. Any value
    // other than "register" becomes "login", so the mode is one of these two.
    set_mode(*form, initial_mode == QLatin1String("register") ? QStringLiteral("register")
                                                              : QStringLiteral("login"));
    form->email->setFocus();
}

}  // namespace

QDialog* AccountDialog::open_account_dialog(WindowFrame& frame, Navigator& navigator,
                                            AccountSession& session, const QString& initial_mode) {
    // An open window is replaced, not reused: its view was fixed when it was built and may no
    // longer fit the account. Text typed into the old form is not carried over.
    if (QDialog* open = find_open_window(frame.window(), kWindowName)) {
        open->close();
    }
    QDialog* window = new_tool_window(frame, kWindowName, QStringLiteral("Quellor Account"),
                                      QSize(520, 500), QSize(490, 450));
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(4);
    if (session.account_known()) {
        build_account_view(session, window, column);
    } else {
        build_sign_in_form(navigator, session, window, column, initial_mode);
    }
    window->show();
    window->raise();
    return window;
}

}  // namespace quellor::ui
