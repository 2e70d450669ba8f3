#pragma once

#include <filesystem>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;

namespace quellor::app {

// One running copy of the program per data folder: the first start holds a lock file in the
// folder and listens on a local socket named after the folder; a later start asks that copy to
// bring its window to the front and ends. UI thread.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Claim {
        first,        // this copy holds the folder; raise_requested() tells of later starts
        handed_over,  // the running copy was asked to show its window
        unreachable,  // another copy holds the folder but did not answer
        unavailable,  // the lock file could not be made (the folder is not writable)
    };

    explicit SingleInstance(const std::filesystem::path& data_dir);
    ~SingleInstance() override;

    // Takes the data folder for this run, or hands over to the copy that has it.
    Claim claim();

    // The local socket's name for a data folder: the same folder always gives the same name.
    static QString server_name(const std::filesystem::path& data_dir);

  Q_SIGNALS:
    // Another start on the same data folder asked for this copy's window.
    void raise_requested();

  private:
    bool listen();
    bool ask_running_copy_to_raise() const;
    void serve_next_connection();

    std::filesystem::path data_dir_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quellor::app
