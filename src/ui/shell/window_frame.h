#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include "ui/shell/navigation_history.h"
#include "ui/widgets/rounded_button.h"

class QDialog;

namespace quellor::ui {

class Navigator;
class ThemeSync;

// The main window's frame: the screen in the window, and for the application pages the top bar
// (brand, local status chip), the sidebar (history arrows, page items, tools, account) and the
// host a page builds into. It keeps the browser-like history of pages and asks the navigator
// for the page or window each control opens. UI thread.
class WindowFrame : public QObject {
    Q_OBJECT

  public:
    WindowFrame(QObject* parent, QWidget* window, Navigator& navigator, ThemeSync& theme);

    // The main window: the parent of every dialog.
    QWidget* window() const { return window_; }
    // Replaces whatever the window shows with an empty screen and returns it.
    QWidget* clear_screen();
    // The empty host for an application page with `active` marked in the sidebar; the shell is
    // built first when another screen is shown.
    QWidget* prepare_app_page(const QString& active);
    // A secondary window owned by the main window, following the title-bar theme.
    QDialog* themed_toplevel();

    // Records the page just shown (a no-op while replaying).
    void record_navigation(const QString& route, const QVariantList& args = {},
                           const QVariantMap& kwargs = {});
    // The page asked for turned out not to exist and `route` shows instead, as no new visit.
    void redirect_navigation(const QString& route, const QVariantList& args = {});
    void back();
    void forward();
    // Alt+Left/Right, the mouse's side buttons and reading-order Tab, and the routes the
    // history replays. A second call is ignored.
    void install_navigation();
    const NavigationHistory& history() const { return history_; }

    // The page marked in the sidebar; none while a set-up screen is shown.
    const std::optional<QString>& active_page() const { return active_page_; }
    void set_active_navigation(const QString& active);

    // Shows `state` ("checking", "ready", "starting", "offline") on the status chip, now and
    // whenever the top bar is built again.
    void show_local_status(const QString& state);
    // Runs each time the sidebar is built, so the account unit can fill in its items.
    std::function<void()> on_sidebar_built;

    // The parts of the frame; null while not shown.
    QWidget* current_screen() const { return current_screen_; }
    QWidget* shell_frame() const { return shell_frame_; }
    QWidget* page_host() const { return page_host_; }
    QWidget* sidebar_list() const { return sidebar_list_; }
    RoundedButton* nav_button(const QString& label) const;
    const std::map<QString, QPointer<RoundedButton>>& nav_buttons() const { return nav_buttons_; }
    RoundedButton* back_button() const { return back_button_; }
    RoundedButton* forward_button() const { return forward_button_; }
    RoundedButton* account_button() const { return account_button_; }
    RoundedButton* review_button() const { return review_button_; }
    QWidget* status_chip() const { return status_chip_; }
    QLabel* status_dot() const { return status_dot_; }
    QLabel* status_text() const { return status_text_; }

  private:
    QWidget* build_app_navigation(QWidget* parent, const QString& active);
    QWidget* build_top_bar(QWidget* parent);
    QWidget* build_sidebar(QWidget* parent, const QString& active);
    void sync_history_buttons();

    QWidget* window_;
    Navigator& navigator_;
    ThemeSync& theme_;
    NavigationHistory history_;
    QString local_status_ = QStringLiteral("checking");

    QPointer<QWidget> current_screen_;
    QPointer<QWidget> shell_frame_;
    QPointer<QWidget> page_host_;
    std::map<QString, QPointer<RoundedButton>> nav_buttons_;
    std::optional<QString> active_page_;
    QPointer<RoundedButton> back_button_;
    QPointer<RoundedButton> forward_button_;
    QPointer<RoundedButton> account_button_;
    QPointer<RoundedButton> review_button_;
    QPointer<QWidget> sidebar_list_;
    QPointer<QWidget> status_chip_;
    QPointer<QLabel> status_dot_;
    QPointer<QLabel> status_text_;
};

}  // namespace quellor::ui
