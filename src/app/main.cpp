#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "app/program_end.h"
#include "app/single_instance.h"
#include "app/startup_failure.h"
#include "config/constants.h"
#include "config/legacy_migration.h"
#include "config/path_text.h"
#include "config/user_error.h"
#include "migration/importer.h"
#include "platform/program_arguments.h"
#include "ui/shell/guarded_application.h"

namespace {

constexpr const char* kHelp =
    "Usage: quellor [--setup-preview]\n"
    "       quellor --import PATH...\n"
    "\n"
    "Private conversations with AI characters, run on this computer through Ollama.\n"
    "\n"
    "  --setup-preview  open model setup at once, without checking the local engine\n"
    "  --import PATH... import character files, SillyTavern chats (.jsonl) and SillyTavern\n"
    "                   data folders without opening a window, then exit\n"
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

// Where "--import" stands among the arguments; 0 when absent.
int import_option_index(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--import") == 0) {
            return i;
        }
    }
    return 0;
}

// Imports every path after "--import" and reports each item on the terminal; 1 when anything
// failed, 2 when nothing was given, 0 otherwise.
int run_import(int argc, char** argv, int first) {
    const std::vector<std::string> arguments = quellor::platform::program_arguments(argc, argv);
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = static_cast<std::size_t>(first); i < arguments.size(); ++i) {
        paths.push_back(quellor::config::path_from_text(arguments[i]));
    }
    if (paths.empty()) {
        std::fputs("quellor: --import needs at least one file or folder.\n", stderr);
        return 2;
    }
    try {
        const quellor::store::CharacterStore characters;
        const quellor::store::ConversationStore conversations;
        const quellor::store::PersonaStore personas;
        const quellor::migration::Importer importer(characters, conversations, personas);
        const auto report = importer.import_paths(
            paths, [](std::size_t, std::size_t, const quellor::migration::ImportItem& item) {
                std::FILE* stream = item.ok ? stdout : stderr;
                std::fputs((item.line() + "\n").c_str(), stream);
                std::fflush(stream);
            });
        std::printf("%s\n", report.summary().c_str());
        return report.any_failed() ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Import failed: %s\n",
                     quellor::config::user_error_text(error).c_str());
        return 1;
    }
}

void bring_to_front(QWidget& window) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace

int main(int argc, char** argv) {
    if (answer_terminal_option(argc, argv)) {
        return 0;
    }
    // Data left under the product's earlier name is copied in before anything reads settings.
    quellor::config::_migrate_legacy_tidewell_data();
    // An import needs no window (nor a display): it runs and exits. It only adds records, which
    // is safe beside a running copy, so it does not wait for the data folder to be free.
    if (const int import_at = import_option_index(argc, argv); import_at > 0) {
        return run_import(argc, argv, import_at + 1);
    }

    quellor::ui::GuardedApplication application(argc, argv);
    bool setup_preview = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--setup-preview") == 0) {
            setup_preview = true;
        }
    }

    // One copy per data folder: a second start shows the first copy's window and ends.
    quellor::app::SingleInstance instance(quellor::config::data_locations().APP_DIR);
    switch (instance.claim()) {
        case quellor::app::SingleInstance::Claim::handed_over:
            std::puts("Quellor is already open; its window was brought to the front.");
            return 0;
        case quellor::app::SingleInstance::Claim::unreachable:
            std::fputs(
                "quellor: Quellor is already open on this data folder but did not answer. "
                "Close it, or end it if it no longer responds, and start again.\n",
                stderr);
            return 1;
        case quellor::app::SingleInstance::Claim::first:
        case quellor::app::SingleInstance::Claim::unavailable:
            break;
    }

    auto root = std::make_unique<QWidget>();
    root->setObjectName(QStringLiteral("main_window"));
    QObject::connect(&instance, &quellor::app::SingleInstance::raise_requested, root.get(),
                     [window = root.get()] {
                         bring_to_front(*window);
                         std::fputs("quellor: another start asked for this window.\n", stderr);
                     });
    // A start that cannot go on has already told the user why and what to do.
    if (quellor::app::open_quellor_app(root.get(), setup_preview) == nullptr) {
        return quellor::app::end_program(1);
    }
    root->show();
    // Closing the main window ends the loop.
    const int exit_code = application.exec();
    // The pages go first: each cancels what it started (downloads, replies) before the wait.
    root.reset();
    return quellor::app::end_program(exit_code);
}
