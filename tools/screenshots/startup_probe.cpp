// Starts exactly like the app and exits as soon as the start screen has been painted once; the
// start-up benchmark times the whole process. Prints the milliseconds since main() began.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "app/quellor_app.h"
#include "config/legacy_migration.h"

namespace {

const auto kStarted = std::chrono::steady_clock::now();

// Ends the process right after the first paint of the watched screen.
class FirstPaint : public QObject {
  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QMetaObject::invokeMethod(
                this,
                [] {
                    const auto ms = std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - kStarted)
                                        .count();
                    std::printf("%.1f\n", ms);
                    std::fflush(stdout);
                    std::_Exit(0);
                },
                Qt::QueuedConnection);
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    quellor::config::_migrate_legacy_tidewell_data();
    QApplication application(argc, argv);
    QWidget root;
    auto* app = new quellor::app::QuellorApp(&root, false);
    FirstPaint watcher;
    app->current_frame->installEventFilter(&watcher);
    root.show();
    return application.exec();
}
