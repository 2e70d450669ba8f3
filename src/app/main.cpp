#include <cstdio>
#include <cstring>

#include <QWidget>

#include "app/startup_failure.h"
#include "config/legacy_migration.h"
#include "ui/guarded_application.h"

namespace {

constexpr const char* kHelp =
    "Usage: quellor [--setup-preview]\n"
    "\n"
    "Private conversations with AI characters, run on this computer through Ollama.\n"
    "\n"
    "  --setup-preview  open model setup at once, without checking the local engine\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n";

// --version and --help answer on the terminal without opening a window (or needing a display).
bool answer_terminal_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Quellor %s\n", QUELLOR_VERSION);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kHelp, stdout);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_terminal_option(argc, argv)) {
        return 0;
    }
    // Data left under the product's earlier name is copied in before anything reads settings.
    quellor::config::_migrate_legacy_tidewell_data();

    quellor::ui::GuardedApplication application(argc, argv);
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
