#include "app/single_instance.h"

#include <chrono>
#include <system_error>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include "ui/widgets/qt_text.h"

namespace quellor::app {

namespace {

constexpr const char* kLockFileName = "quellor.lock";
const QByteArray kRaiseMessage = QByteArrayLiteral("raise\n");
// Longer than any line a later start sends; a connection that sends more is dropped.
constexpr qint64 kMaxMessageBytes = 64;
// The running copy may be between taking the lock and listening, or busy starting up.
constexpr std::chrono::seconds kHandOverWait{5};
constexpr int kConnectAttemptMs = 250;
constexpr int kRetryPauseMs = 50;

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& data_dir) : data_dir_(data_dir) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::server_name(const std::filesystem::path& data_dir) {
    const QByteArray path = ui::qs_path(data_dir.lexically_normal()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("quellor-") + QString::fromLatin1(digest.left(24));
}

SingleInstance::Claim SingleInstance::claim() {
    std::error_code ignored;
    std::filesystem::create_directories(data_dir_, ignored);
    lock_ = std::make_unique<QLockFile>(ui::qs_path(data_dir_ / kLockFileName));
    // Held for the whole run: only a holder that is no longer running makes it stale.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        listen();  // without the socket this copy still runs; later starts then only end
        return Claim::first;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        return Claim::unavailable;
    }
    return ask_running_copy_to_raise() ? Claim::handed_over : Claim::unreachable;
}

bool SingleInstance::listen() {
    const QString name = server_name(data_dir_);
    // Holding the lock proves a socket left under this name belongs to a copy that died.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve_next_connection);
    return server_->listen(name);
}

void SingleInstance::serve_next_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const auto read_message = [this, socket] {
            if (socket->canReadLine()) {
                if (socket->readLine(kMaxMessageBytes) == kRaiseMessage) {
                    Q_EMIT raise_requested();
                }
                socket->disconnectFromServer();
            } else if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, read_message);
        read_message();  // what arrived before the connection was taken
    }
}

bool SingleInstance::ask_running_copy_to_raise() const {
    const QString name = server_name(data_dir_);
    const QDeadlineTimer deadline(kHandOverWait);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(kConnectAttemptMs)) {
            socket.write(kRaiseMessage);
            const bool sent = socket.waitForBytesWritten(kConnectAttemptMs);
            socket.disconnectFromServer();
            if (sent) {
                return true;
            }
        }
        // Before any window exists: a short pause while the other copy starts listening.
        QThread::msleep(kRetryPauseMs);
    }
    return false;
}

}  // namespace quellor::app
