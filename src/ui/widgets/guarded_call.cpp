#include "ui/widgets/guarded_call.h"

#include <QApplication>
#include <QThread>
#include <QtGlobal>

#include "config/atomic_file.h"
#include "config/model_choices.h"
#include "engine/ollama_client.h"
#include "store/store_error.h"
#include "ui/widgets/dialogs.h"

namespace quellor::ui {

namespace {

QString from_std(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The text kept for the log: a message as thrown, or the fact that it was not a std::exception.
// Messages here come from our own stores and clients, which never carry the session token.
QString log_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("an exception of unknown type");
    }
}

}  // namespace

FailureMessage describe_failure(const std::exception_ptr& failure) {
    const QString generic_title = QStringLiteral("Something went wrong");
    const QString generic_text = QStringLiteral(
        "Quellor could not finish that action. Your saved data has not been changed. "
        "Please try again.");
    if (!failure) {
        return {generic_title, generic_text};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const store::DatabaseError&) {
        return {QStringLiteral("Could not reach your chats"),
                QStringLiteral("Quellor could not read or write its conversation database "
                               "(quellor.db). Another program may be using it, or the disk may "
                               "be full. Close other copies of Quellor, free some disk space "
                               "and try again.")};
    } catch (const store::StoreError& error) {
        return {QStringLiteral("Quellor"), QString::fromUtf8(error.what())};
    } catch (const config::FileError& error) {
        return {QStringLiteral("Quellor"), QString::fromUtf8(error.what())};
    } catch (const engine::EngineError& error) {
        return {QStringLiteral("Local AI problem"),
                from_std(config::sanitize_model_display_text(error.what()))};
    } catch (...) {
        return {generic_title, generic_text};
    }
}

void report_failure(const std::exception_ptr& failure) {
    qWarning("Quellor: an action failed: %s", qUtf8Printable(log_text(failure)));
    const auto show = [failure] {
        // A timer that keeps failing while the box is open must not stack boxes in the box's
        // own event loop: later failures are only logged.
        static bool showing = false;
        if (showing) {
            return;
        }
        showing = true;
        try {
            const FailureMessage message = describe_failure(failure);
            dialogs::show_error(QApplication::activeWindow(), message.title, message.text);
        } catch (...) {
            // Nothing more can be shown; the program goes on.
        }
        showing = false;
    };
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    if (QThread::currentThread() == app->thread()) {
        show();
    } else {
        // Widgets live on the UI thread only.
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
    }
}

void run_guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        report_failure(std::current_exception());
    }
}

}  // namespace quellor::ui
