/*
 * Applies the application's base look and then follows the system's light/dark answer by polling
 * it. configure_styles() sets the style, palette and scrollbars once; start() sets up the timer
 * that drives check_theme(), which acts when the answer differs from the last one. The list of
 * themed windows holds guarded pointers, so a window may be destroyed at any time and is dropped
 * at the next change.
 */
#include "ui/shell/theme_sync.h"

#include <QApplication>
#include <QDialog>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "platform/theme_query.h"
#include "ui/widgets/theme.h"

#ifdef _WIN32
#include <windows.h>
#include <dwmapi.h>
#endif

namespace quellor::ui {

namespace {

QPalette dark_palette() {
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const char* key) {
        palette.setColor(QPalette::All, role, color(key));
    };
    set(QPalette::Window, "bg");
    set(QPalette::WindowText, "text");
    set(QPalette::Base, "input");
    set(QPalette::AlternateBase, "panel");
    set(QPalette::Text, "text");
    set(QPalette::Button, "button");
    set(QPalette::ButtonText, "text");
    set(QPalette::Highlight, "accent");
    set(QPalette::HighlightedText, "white");
    set(QPalette::ToolTipBase, "panel2");
    set(QPalette::ToolTipText, "text");
    set(QPalette::PlaceholderText, "muted2");
    set(QPalette::Link, "accent_hover");
    set(QPalette::Mid, "border");
    set(QPalette::Dark, "border");
    set(QPalette::Light, "panel3");
    // Has to follow the calls above, which set these roles for the disabled group too.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, color("muted2"));
    }
    return palette;
}

// A Qt top-level's native handle is its frame window; elsewhere the system draws title bars.
void apply_titlebar_theme(QWidget* window, std::optional<bool> use_light) {
#ifdef _WIN32
    // With no answer the title bar stays as it is.
    if (window == nullptr || !use_light) {
        return;
    }
    HWND frame = reinterpret_cast<HWND>(window->winId());
    BOOL dark = *use_light ? FALSE : TRUE;
    // The second attribute number is tried when the call with the first one fails; the result of
    // that second call is ignored.
    if (FAILED(DwmSetWindowAttribute(frame, 20, &dark, sizeof(dark)))) {
        DwmSetWindowAttribute(frame, 19, &dark, sizeof(dark));
    }
    // Position, size, stacking order and activation stay unchanged; the call just makes the system
    // recalculate the frame.
    SetWindowPos(frame, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
#else
    (void)window;
    (void)use_light;
#endif
}

}  // namespace

ThemeSync::ThemeSync(QObject* parent, QWidget* main_window)
    : QObject(parent), main_window_(main_window) {
    themed_windows_.push_back(main_window);
}

void ThemeSync::configure_styles() {
    try {
        // A flat built-in base look under our own colours.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) !=
            0) {
            if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
                QApplication::setStyle(fusion);
            }
        }
        // The palette is the dark one whatever the system answers; here the answer decides the
        // scrollbars alone.
        QApplication::setPalette(dark_palette());
        apply_scrollbar_theme(apps_use_light_theme().value_or(false));
    } catch (const std::exception&) {
        // Styling is best effort.
    }
}

std::optional<bool> ThemeSync::apps_use_light_theme() const {
    return theme_query ? theme_query() : platform::windows_apps_use_light_theme();
}

void ThemeSync::apply_scrollbar_theme(bool light) {
    scrollbars_light_ = light;
    // The application style sheet reaches every scrollbar of every open window, including those
    // created later.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(application_style_sheet(light));
    }
}

// A second call does nothing. The first check comes after 75 ms and the next about 1200 ms later,
// at roughly 1275 ms.
void ThemeSync::start() {
    if (timer_ != nullptr) {
        return;
    }
    timer_ = new QTimer(this);
    timer_->setInterval(1200);
    connect(timer_, &QTimer::timeout, this, [this] { check_theme(); });
    QTimer::singleShot(75, this, [this] {
        timer_->start();
        check_theme();
    });
}

void ThemeSync::check_theme() {
    try {
        const std::optional<bool> answer = apps_use_light_theme();
        // Both start out empty, so while the system gives no answer nothing is applied here and
        // the look from configure_styles() stays.
        if (answer == last_answer_) {
            return;
        }
        last_answer_ = answer;
        apply_scrollbar_theme(answer.value_or(false));
        std::vector<QPointer<QWidget>> alive;
        for (const auto& window : themed_windows_) {
            if (window) {
                apply_titlebar_theme(window, answer);
                alive.push_back(window);
            }
        }
        themed_windows_ = std::move(alive);
    } catch (const std::exception&) {
        // The next check runs all the same.
    }
}

QDialog* ThemeSync::themed_toplevel() {
    auto* window = new QDialog(main_window_);
    // Closing deletes the dialog, so callers must not keep a bare pointer to it beyond that.
    window->setAttribute(Qt::WA_DeleteOnClose);
    set_background(window, color("bg"));
    themed_windows_.push_back(window);
    // check_theme() acts on changes alone, so a new window needs its title bar set once here. The
    // guarded pointer covers a dialog closed within the 20 ms.
    QTimer::singleShot(20, this, [this, target = QPointer<QWidget>(window)] {
        if (target) {
            apply_titlebar_theme(target, apps_use_light_theme());
        }
    });
    return window;
}

}  // namespace quellor::ui
