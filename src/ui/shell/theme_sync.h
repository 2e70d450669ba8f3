#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>

class QDialog;
class QTimer;
class QWidget;

namespace quellor::ui {

// Follows the system's light/dark answer for the life of the program: the application palette
// and style sheet, the scrollbar set and the title bars of the windows it made. UI thread.
class ThemeSync : public QObject {
    Q_OBJECT

  public:
    // `main_window` is the first themed window and the parent of every later one.
    ThemeSync(QObject* parent, QWidget* main_window);

    // Where the light/dark answer comes from; replaceable for tests.
    std::function<std::optional<bool>()> theme_query;

    // The base style, palette and scrollbar set for the whole application.
    void configure_styles();
    // Checks the answer now and again every 1.2 s.
    void start();
    // Applies a changed answer to the style sheet and to every live themed window.
    void check_theme();

    // A secondary window owned by the main window, following the title-bar theme.
    QDialog* themed_toplevel();

    // The light/dark scrollbar set in use (dark when there is no answer).
    bool scrollbars_light() const { return scrollbars_light_; }
    // The last answer check_theme saw.
    std::optional<bool> last_answer() const { return last_answer_; }
    // The windows whose title bars follow the theme (the main window first); closed ones are
    // dropped at the next change.
    const std::vector<QPointer<QWidget>>& themed_windows() const { return themed_windows_; }

  private:
    std::optional<bool> apps_use_light_theme() const;
    void apply_scrollbar_theme(bool light);

    QWidget* main_window_;
    std::vector<QPointer<QWidget>> themed_windows_;
    std::optional<bool> last_answer_;
    bool scrollbars_light_ = false;
    QTimer* timer_ = nullptr;
};

}  // namespace quellor::ui
