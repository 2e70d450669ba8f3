#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include "platform/theme_query.h"
#include "app/quellor_app.h"
#include "ui/widgets/theme.h"

#ifdef _WIN32
#include <windows.h>
#include <dwmapi.h>
#endif

namespace quellor::app {

namespace {

QPalette dark_palette() {
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const char* key) {
        palette.setColor(QPalette::All, role, ui::color(key));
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
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, ui::color("muted2"));
    }
    return palette;
}

}  // namespace

void QuellorApp::_configure_styles() {
    try {
        // A flat built-in base look under our own colours.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) !=
            0) {
            if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
                QApplication::setStyle(fusion);
            }
        }
        QApplication::setPalette(dark_palette());
        _apply_scrollbar_theme(_windows_apps_use_light_theme());
    } catch (const std::exception&) {
        // Styling is best effort.
    }
}

std::optional<bool> QuellorApp::_windows_apps_use_light_theme() const {
    return theme_query ? theme_query() : platform::windows_apps_use_light_theme();
}

void QuellorApp::_apply_scrollbar_theme(std::optional<bool> use_light) {
    const bool light = use_light ? *use_light : _windows_apps_use_light_theme().value_or(false);
    scrollbars_light_ = light;
    // The application style sheet reaches every scrollbar of every open window, including those
    // created later.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(ui::application_style_sheet(light));
    }
}

void QuellorApp::_style_scrollbar(QScrollBar* scrollbar, std::optional<bool>) {
    if (scrollbar != nullptr) {
        scrollbar->setFocusPolicy(Qt::NoFocus);
    }
}

void QuellorApp::_replace_text_view_scrollbar(QAbstractScrollArea* view) {
    if (view == nullptr) {
        return;
    }
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _style_scrollbar(view->verticalScrollBar());
}

void QuellorApp::_apply_windows_titlebar_theme(QWidget* window, std::optional<bool> use_light) {
#ifdef _WIN32
    if (window == nullptr || !use_light) {
        return;
    }
    // A Qt top-level's native handle is its frame window.
    HWND frame = reinterpret_cast<HWND>(window->winId());
    BOOL dark = *use_light ? FALSE : TRUE;
    if (FAILED(DwmSetWindowAttribute(frame, 20, &dark, sizeof(dark)))) {
        DwmSetWindowAttribute(frame, 19, &dark, sizeof(dark));
    }
    SetWindowPos(frame, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
#else
    (void)window;
    (void)use_light;
#endif
}

void QuellorApp::_start_windows_theme_sync() {
    if (theme_timer_ != nullptr) {
        return;
    }
    theme_timer_ = new QTimer(this);
    theme_timer_->setInterval(1200);
    connect(theme_timer_, &QTimer::timeout, this, [this] { _check_windows_theme(); });
    QTimer::singleShot(75, this, [this] {
        theme_timer_->start();
        _check_windows_theme();
    });
}

void QuellorApp::_check_windows_theme() {
    try {
        const std::optional<bool> answer = _windows_apps_use_light_theme();
        if (answer == _last_windows_light_theme) {
            return;
        }
        _last_windows_light_theme = answer;
        _apply_scrollbar_theme(answer.value_or(false));
        std::vector<QPointer<QWidget>> alive;
        for (const auto& window : _themed_windows) {
            if (window) {
                _apply_windows_titlebar_theme(window, answer);
                alive.push_back(window);
            }
        }
        _themed_windows = std::move(alive);
    } catch (const std::exception&) {
        // The next check runs all the same.
    }
}

QDialog* QuellorApp::themed_toplevel() {
    auto* window = new QDialog(root);
    window->setAttribute(Qt::WA_DeleteOnClose);
    ui::set_background(window, ui::color("bg"));
    _themed_windows.push_back(window);
    QTimer::singleShot(20, this, [this, target = QPointer<QWidget>(window)] {
        if (target) {
            _apply_windows_titlebar_theme(target, _windows_apps_use_light_theme());
        }
    });
    return window;
}

}  // namespace quellor::app
