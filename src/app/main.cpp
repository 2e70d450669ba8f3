#include <cstring>

#include <QApplication>
#include <QWidget>

#include "app/startup_failure.h"
#include "config/legacy_migration.h"

int main(int argc, char** argv) {
    // Data left under the product's earlier name is copied in before anything reads settings.
    quellor::config::_migrate_legacy_tidewell_data();

    QApplication application(argc, argv);
    bool setup_preview = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--setup-preview") == 0) {
            setup_preview = true;
        }
    }

    QWidget root;
    root.setObjectName(QStringLiteral("main_window"));
    // A start that cannot go on has already told the user why and what to do.
    if (quellor::app::open_quellor_app(&root, setup_preview) == nullptr) {
        return 1;
    }
    root.show();
    // Closing the main window ends the loop; unfinished workers are abandoned with the process.
    return application.exec();
}
