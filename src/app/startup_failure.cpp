#include "app/startup_failure.h"

#include <filesystem>

#include <QDir>
#include <QtGlobal>

#include "app/quellor_app.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "store/store_error.h"
#include "store/write_check.h"
#include "ui/widgets/dialogs.h"

namespace quellor::app {

namespace {

namespace fs = std::filesystem;

QString native(const fs::path& path) {
    return QDir::toNativeSeparators(QString::fromStdString(config::path_text(path)));
}

// The message names the file or folder on a line of its own between what failed and what to do.
StartupError path_failure(const QString& title, const QString& what, const fs::path& path,
                          const QString& advice) {
    return StartupError(title, QStringLiteral("%1\n\n%2\n\n%3").arg(what, native(path), advice));
}

StartupError folder_failure(const fs::path& folder) {
    return path_failure(
        QStringLiteral("Quellor cannot use its data folder"),
        QStringLiteral("Quellor could not write to its data folder:"), folder,
        QStringLiteral("Make sure this path is a folder (not a file) that your account may write "
                       "to, and that the disk has free space. Then start Quellor again."));
}

StartupError database_failure(const fs::path& database) {
    return path_failure(
        QStringLiteral("Quellor cannot open your chats"),
        QStringLiteral("Quellor could not open its conversation database:"), database,
        QStringLiteral("The file may be damaged, or another program may be using it. Quellor has "
                       "not changed it. Close any other copy of Quellor and start it again. If "
                       "the problem stays, move this file somewhere safe to keep your old chats; "
                       "Quellor then starts with an empty chat history."));
}

// A read-only file or folder: said as such, not as damage.
StartupError unwritable_failure(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        return path_failure(QStringLiteral("Quellor cannot use its data folder"),
                            QStringLiteral("Quellor cannot write to its data folder:"), path,
                            QStringLiteral("The folder is read-only. Make it writable for your "
                                           "account, then start Quellor again."));
    }
    return path_failure(QStringLiteral("Quellor cannot save your chats"),
                        QStringLiteral("Quellor cannot write to its conversation database:"), path,
                        QStringLiteral("The file is read-only. Quellor has not changed it. Make "
                                       "the file writable for your account, then start Quellor "
                                       "again."));
}

void log_failure(const char* step, const std::exception& error) {
    qWarning("Quellor: %s failed: %s", step, error.what());
}

}  // namespace

OpenedStores open_stores() {
    const config::DataLocations where = config::data_locations();
    OpenedStores opened;
    try {
        opened.conversations = std::make_unique<store::ConversationStore>(where.DB_PATH);
    } catch (const store::UnwritableError& error) {
        log_failure("opening the conversation database", error);
        throw unwritable_failure(error.path());
    } catch (const std::exception& error) {
        log_failure("opening the conversation database", error);
        // A database file that exists is the problem; otherwise its folder could not be made.
        std::error_code ec;
        if (fs::exists(where.DB_PATH, ec) && !fs::is_directory(where.DB_PATH, ec)) {
            throw database_failure(where.DB_PATH);
        }
        throw folder_failure(where.APP_DIR);
    }
    try {
        opened.characters = std::make_unique<store::CharacterStore>();
        opened.personas = std::make_unique<store::PersonaStore>();
        for (const fs::path& folder : {where.CHARACTERS_DIR, where.PERSONAS_DIR}) {
            store::check_folder_writable(folder);
        }
    } catch (const store::UnwritableError& error) {
        log_failure("opening the character and persona folders", error);
        throw unwritable_failure(error.path());
    } catch (const std::exception& error) {
        log_failure("opening the character and persona folders", error);
        // Name the folder that could not be made (a file in its place, say).
        for (const fs::path& folder :
             {where.CHARACTERS_DIR, where.PUBLISHING_QUEUE_DIR, where.PERSONAS_DIR}) {
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) {
                throw folder_failure(folder);
            }
        }
        throw folder_failure(where.APP_DIR);
    }
    return opened;
}

QuellorApp* open_quellor_app(QWidget* root, bool setup_preview) {
    try {
        return new QuellorApp(root, setup_preview);  // owned by the window
    } catch (const StartupError& error) {
        ui::dialogs::show_error(nullptr, error.title(), error.text());
        return nullptr;
    } catch (const std::exception& error) {
        log_failure("start-up", error);
    } catch (...) {
        qWarning("Quellor: start-up failed with an exception of unknown type");
    }
    ui::dialogs::show_error(nullptr, QStringLiteral("Quellor could not start"),
                            QStringLiteral("Quellor could not start. Your data has not been "
                                           "changed. Please start Quellor again."));
    return nullptr;
}

}  // namespace quellor::app
