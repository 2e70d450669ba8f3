// The program's end while workers still run: `main` returns through end_program, which must not
// let static objects go while a worker (here a character listing) still uses them.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QObject>
#include <QProcess>
#include <QTest>

#include "app/program_end.h"
#include "store/character_store.h"
#include "support/test_env.h"
#include "ui/shell/guarded_application.h"
#include "ui/widgets/background_task.h"

namespace {

// The test sets this in its children's environment and `main` reads it back. Any non-empty value
// turns the same executable into the child that quits, so no second program has to be built.
constexpr const char* kChildVariable = "QUELLOR_BACKGROUND_EXIT_CHILD";

// What the program does at its end, with a listing started just before: returns from `main`.
int list_characters_and_quit(int argc, char** argv) {
    quellor::ui::GuardedApplication application(argc, argv);
    // The work lambda captures this pointer by value, so the store lives as long as a copy of the
    // lambda does, even after this function's own pointer is gone.
    auto characters = std::make_shared<quellor::store::CharacterStore>();
    QObject context;
    // No event loop is started after this call, so the program goes straight on to its end.
    quellor::ui::run_in_background<std::size_t>(
        &context, [characters] { return characters->list_characters().size(); },
        [](std::size_t) {});
    return quellor::app::end_program(0);
}

}  // namespace

class BackgroundExitTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void quitting_during_a_listing_ends_cleanly() {
        const quellor::testing::TempAppData app_data;
        quellor::store::CharacterStore characters;
        for (int i = 0; i < 200; ++i) {
            characters.save_character(
                {{"name", "Character " + std::to_string(i)}, {"summary", std::string(2000, 'x')}});
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Whether the listing is still running at the exit depends on timing, so one good run
        // proves little. Twelve are tried, and the first bad one ends the test.
        for (int run = 0; run < 12; ++run) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY2(child.waitForFinished(120000), "the program did not end");
            const QString errors = QString::fromUtf8(child.readAllStandardError());
            // Checked before the exit code, which means something only after a normal exit.
            QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                     qPrintable(QStringLiteral("run %1 crashed: %2").arg(run).arg(errors)));
            QVERIFY2(child.exitCode() == 0,
                     qPrintable(QStringLiteral("run %1: %2").arg(run).arg(errors)));
            QVERIFY2(!errors.contains(QStringLiteral("Sanitizer")), qPrintable(errors));
        }
    }
};

int main(int argc, char** argv) {
    // Decided before an application object exists, since Qt allows one per process and each path
    // makes its own.
    if (const char* child = std::getenv(kChildVariable); child != nullptr && *child != '\0') {
        return list_characters_and_quit(argc, argv);
    }
    quellor::ui::GuardedApplication application(argc, argv);
    BackgroundExitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "background_exit_test.moc"
