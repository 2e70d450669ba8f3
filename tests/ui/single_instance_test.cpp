// Two starts of the real program on one data folder: the second hands over to the first and ends.
#include <filesystem>
#include <memory>

#include <QFile>
#include <QProcess>
#include <QTest>

#include "ui_test_helpers.h"

#include "fake_ollama/fake_engine.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using quellor::testing::ScopedEnv;
using quellor::testing::TempAppData;

namespace {

constexpr int kStartLimitMs = 120000;
const QString kRaiseLine = QStringLiteral("quellor: another start asked for this window.");

// One run of the program with a window (offscreen), stopped when the test ends.
class RunningCopy {
  public:
    RunningCopy() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(QUELLOR_PROGRAM_PATH), {});
        process_.waitForStarted(kStartLimitMs);
    }
    ~RunningCopy() { stop(); }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // Everything the copy wrote on its error stream so far.
    QString errors() {
        errors_ += QString::fromUtf8(process_.readAllStandardError());
        return errors_;
    }
    bool running() const { return process_.state() == QProcess::Running; }
    // Ends the copy the way a crash or a kill does: nothing of its own runs at the end.
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kStartLimitMs);
        }
    }
    QProcess& process() { return process_; }

  private:
    QProcess process_;
    QString errors_;
};

}  // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() {
        data_ = std::make_unique<TempAppData>();
        engine_ = std::make_unique<quellor::fakes::FakeEngine>();
        engine_->start();
        host_ = std::make_unique<ScopedEnv>("OLLAMA_HOST", engine_->base_url());
    }
    void cleanup() {
        host_.reset();
        engine_.reset();
        data_.reset();
    }

    void a_second_start_brings_the_first_window_forward_and_ends() {
        RunningCopy first;
        QVERIFY(wait_for_lock(first));
        QProcess second;
        second.start(QStringLiteral(QUELLOR_PROGRAM_PATH), {});
        QVERIFY(second.waitForFinished(kStartLimitMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(QString::fromUtf8(second.readAllStandardOutput())
                    .contains(QStringLiteral("Quellor is already open")));
        QTRY_VERIFY_WITH_TIMEOUT(first.errors().contains(kRaiseLine), kStartLimitMs);
        QVERIFY(first.running());
    }

    void a_lock_left_by_a_killed_copy_does_not_block_a_start() {
        {
            RunningCopy killed;
            QVERIFY(wait_for_lock(killed));
            killed.stop();
        }
        QVERIFY(fs::exists(lock_path()));
        RunningCopy restarted;
        // The new copy holds the folder: a further start hands over to it.
        QVERIFY(wait_for_lock(restarted));
        QProcess another;
        another.start(QStringLiteral(QUELLOR_PROGRAM_PATH), {});
        QVERIFY(another.waitForFinished(kStartLimitMs));
        QCOMPARE(another.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(restarted.errors().contains(kRaiseLine), kStartLimitMs);
        QVERIFY(restarted.running());
    }

  private:
    fs::path lock_path() const { return data_->app_dir() / "quellor.lock"; }

    // Whether the lock file names `copy`'s process (QLockFile writes its id on the first line).
    bool holds_lock(RunningCopy& copy) const {
        QFile file(QString::fromStdString(quellor::testing::utf8_path_text(lock_path())));
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        return file.readLine().trimmed().toLongLong() == copy.process().processId();
    }

    bool wait_for_lock(RunningCopy& copy) {
        return QTest::qWaitFor([&] { return holds_lock(copy) || !copy.running(); },
                               kStartLimitMs) &&
               copy.running();
    }

    std::unique_ptr<TempAppData> data_;
    std::unique_ptr<quellor::fakes::FakeEngine> engine_;
    std::unique_ptr<ScopedEnv> host_;
};

QUELLOR_UI_TEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
