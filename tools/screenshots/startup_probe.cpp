// Starts exactly like the app and exits as soon as the window has been painted once; the
// start-up benchmark times the whole process. Prints to standard error the milliseconds since
// main() began at each stage.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QEvent>
#include <QLabel>
#include <QWidget>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "config/legacy_migration.h"
#include "ui/shell/guarded_application.h"

namespace {

const auto kStarted = std::chrono::steady_clock::now();

double elapsed_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStarted)
        .count();
}

// Ends the process right after the first paint inside the main window, naming the screen.
class FirstPaint : public QObject {
  public:
    explicit FirstPaint(quellor::app::QuellorApp* app) : app_(app) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !reported_) {
            reported_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    QString screen;
                    if (app_->frame().current_screen()) {
                        if (auto* title = app_->frame().current_screen()->findChild<QLabel*>(
                                "startup_title")) {
                            screen = title->text();
                        }
                    }
                    std::fprintf(stderr, "painted %s: %.1f ms\n",
                                 screen.isEmpty() ? "another screen" : qPrintable(screen),
                                 elapsed_ms());
                    std::_Exit(screen.isEmpty() ? 3 : 0);
                },
                Qt::QueuedConnection);
        }
        (void)watched;
        return false;
    }

  private:
    quellor::app::QuellorApp* app_;
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    quellor::config::_migrate_legacy_tidewell_data();
    quellor::ui::GuardedApplication application(argc, argv);
    std::fprintf(stderr, "application: %.1f ms\n", elapsed_ms());
    QWidget root;
    auto* app = new quellor::app::QuellorApp(&root, false);
    std::fprintf(stderr, "controller: %.1f ms\n", elapsed_ms());
    FirstPaint watcher(app);
    application.installEventFilter(&watcher);
    root.show();
    std::fprintf(stderr, "shown: %.1f ms\n", elapsed_ms());
    return application.exec();
}
