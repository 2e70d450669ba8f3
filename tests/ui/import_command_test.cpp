// `quellor --import` run as the real program: no window, one line per item, a summary and
// the exit code; the data it leaves behind read back through the stores.
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <QProcess>
#include <QTest>

#include "ui_test_helpers.h"

#include "store/character_store.h"
#include "store/conversation_store.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using quellor::testing::TempAppData;

namespace {

// The totals expected below, 2 characters and 3 chats with 9 messages, are those of this folder,
// so adding or removing a sample there means changing them too.
const fs::path kFolder = fs::path(QUELLOR_FIXTURES_DIR) / "sillytavern";

// What one run of the program left behind. An exit_code of -1 means that it did not start, did not
// finish in time or crashed, which keeps those cases apart from the codes 0, 1 and 2 that the
// tests expect.
struct Run {
    int exit_code = -1;
    QStringList out;  // lines
    QStringList err;
};

// Goes through UTF-8 so that a name such as Zoë Ålund reaches the program intact and can be found
// again in its output.
QString qpath(const fs::path& path) {
    return QString::fromStdString(quellor::testing::utf8_path_text(path));
}

// Runs the program to its end and collects its output. The child starts from this process's
// environment, which is how it finds the temporary data folder set up by the test, and the
// offscreen platform lets it run without a display.
Run run_quellor(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(QUELLOR_PROGRAM_PATH), arguments);
    Run run;
    if (!process.waitForFinished(120000)) {
        // After a timeout the child is killed and waited for, so it does not go on writing to the
        // test's data. The Run goes back with -1 and no lines.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode means something only after a normal exit, so a crash is reported as -1.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Dropping empty parts keeps the final newline from counting as a line, so list sizes equal
    // the number of lines printed.
    run.out = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    run.err = QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    return run;
}

int count_starting(const QStringList& lines, const QString& prefix) {
    int n = 0;
    for (const QString& line : lines) {
        n += line.startsWith(prefix) ? 1 : 0;
    }
    return n;
}

}  // namespace

// Each test has its own TempAppData, so its first import starts with nothing stored. Runs within
// one test share that data, and the checks on repeated imports rely on it.
class ImportCommandTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void importsAFolderTwiceAddingNothingTheSecondTime() {
        TempAppData env;
        const Run first = run_quellor({QStringLiteral("--import"), qpath(kFolder)});
        QCOMPARE(first.exit_code, 0);
        QVERIFY2(first.err.isEmpty(), qPrintable(first.err.join('\n')));
        // Six lines are 2 characters, 3 chats and the summary.
        QCOMPARE(first.out.size(), 6);
        QCOMPARE(count_starting(first.out, QStringLiteral("Imported character ")), 2);
        QCOMPARE(count_starting(first.out, QStringLiteral("Imported chat with ")), 3);
        QVERIFY(first.out.contains(QStringLiteral("Imported character Zoë Ålund (") +
                                   qpath(kFolder / "characters" / fs::path(u8"Zoë Ålund.png")) +
                                   QStringLiteral(")")));
        QCOMPARE(first.out.last(), QStringLiteral("Imported 2 characters and 3 chats (9 messages); "
                                                  "0 already imported; 0 failed."));

        // The stores are opened here on the files the program wrote, after it has ended, so the
        // checks cover what reached the disk and not only what the program printed.
        const quellor::store::CharacterStore characters(env.app_dir() / "characters",
                                                        env.app_dir() / "publishing" / "queue");
        const quellor::store::ConversationStore conversations(env.app_dir() / "quellor.db");
        const auto characters_before = characters.list_characters();
        const auto conversations_before = conversations.list_conversations();
        QCOMPARE(characters_before.size(), std::size_t(2));
        QCOMPARE(conversations_before.size(), std::size_t(3));
        std::size_t messages = 0;
        // Counting the stored messages checks the 9 in the summary line against the database.
        for (const auto& row : conversations_before) {
            messages += conversations.load_messages(row["id"].get<std::string>()).size();
        }
        QCOMPARE(messages, std::size_t(9));

        const Run second = run_quellor({QStringLiteral("--import"), qpath(kFolder)});
        QCOMPARE(second.exit_code, 0);
        // Characters and chats are both recognised, 2 + 3 = 5, and none of them may be added
        // again.
        QCOMPARE(count_starting(second.out, QStringLiteral("Already imported: ")), 5);
        QCOMPARE(second.out.last(), QStringLiteral("Imported 0 characters and 0 chats "
                                                   "(0 messages); 5 already imported; 0 failed."));
        // The lists are compared whole and not by size, so a changed value or order in the listed
        // rows fails as well.
        QVERIFY(characters.list_characters() == characters_before);
        QVERIFY(conversations.list_conversations() == conversations_before);
    }

    void refusesLinksOutOfTheFolderAndPipesEachOnItsOwnLine() {
        TempAppData env;
        const fs::path folder = env.root() / "st";
        // The samples are copied because links are added to the folder next, and the shared one
        // must stay as it is.
        fs::copy(kFolder, folder, fs::copy_options::recursive);
        const fs::path outside = env.root() / "outside";
        fs::create_directories(outside);
        // The file outside holds a character card with the usual fields, so its place is the
        // reason to refuse it and not its content. The temporary stream is closed at the end of
        // this statement, before the program runs.
        std::ofstream(outside / "secret.json")
            << R"({"spec":"chara_card_v2","spec_version":"2.0","data":{"name":"Secret",)"
               R"("description":"d","personality":"","scenario":"","first_mes":"Hi.",)"
               R"("mes_example":""}})";
        fs::create_symlink(outside / "secret.json", folder / "characters" / "secret.json");
        // Following this link would lead the import through the whole file system.
        fs::create_directory_symlink("/", folder / "chats" / "root");
        const fs::path pipe = env.root() / "pipe.jsonl";
        // Opening a pipe for reading normally blocks until something opens it for writing, and
        // nothing does here. The program has to look at the file type first, or the run would hang
        // until the timeout.
        QCOMPARE(::mkfifo(pipe.c_str(), 0600), 0);

        const Run run = run_quellor({QStringLiteral("--import"), qpath(folder), qpath(pipe)});
        // One refused item is enough for exit code 1, although the regular files in the same
        // folder are still imported.
        QCOMPARE(run.exit_code, 1);
        const QString link_refused = QStringLiteral(
            ": This is a link to a place outside the imported folder, so it is "
            "not read.");
        QVERIFY2(run.err.contains(QStringLiteral("Failed: ") +
                                  qpath(folder / "characters" / "secret.json") + link_refused),
                 qPrintable(run.err.join('\n')));
        QVERIFY(run.err.contains(QStringLiteral("Failed: ") + qpath(folder / "chats" / "root") +
                                 link_refused));
        QVERIFY(
            run.err.contains(QStringLiteral("Failed: ") + qpath(pipe) +
                             QStringLiteral(": This is not a regular file, so it is not read.")));
        // Three refusals give exactly three lines, so the linked directory is reported once and
        // not once for each entry below it.
        QCOMPARE(run.err.size(), 3);
        QCOMPARE(run.out.last(), QStringLiteral("Imported 2 characters and 3 chats (9 messages); "
                                                "0 already imported; 3 failed."));
        const quellor::store::CharacterStore characters(env.app_dir() / "characters",
                                                        env.app_dir() / "publishing" / "queue");
        QCOMPARE(characters.list_characters().size(), std::size_t(2));
    }

    void saysWhichChatsAreInTheTrash() {
        TempAppData env;
        QCOMPARE(run_quellor({QStringLiteral("--import"), qpath(kFolder)}).exit_code, 0);
        const quellor::store::ConversationStore conversations(env.app_dir() / "quellor.db");
        // The test moves one imported chat to the Trash itself, between two runs of the program.
        QVERIFY(conversations.trash_conversation(
            conversations.list_conversations().front()["id"].get<std::string>()));

        const Run again = run_quellor({QStringLiteral("--import"), qpath(kFolder)});
        QCOMPARE(again.exit_code, 0);
        QCOMPARE(
            again.out.filter(QStringLiteral(" is in the Trash; restore it from there (")).size(),
            1);
        // The chat in the Trash still counts among the 5 already imported, 2 characters and 3
        // chats. It is neither imported a second time nor restored.
        QCOMPARE(again.out.last(), QStringLiteral("Imported 0 characters and 0 chats (0 messages); "
                                                  "5 already imported (1 in the Trash); 0 "
                                                  "failed."));
    }

    void reportsEachFailureAndExitsNonZero() {
        TempAppData env;
        const fs::path broken = env.root() / "broken.jsonl";
        std::ofstream(broken)
            << "{\"user_name\":\"Ann\",\"character_name\":\"Seraphina\"}\n{oops\n";
        const fs::path card = kFolder / "characters" / "Seraphina.png";
        // One good card, one broken chat and one path that does not exist: a failure must not stop
        // the rest. The output is then one imported line and the summary, with the two failures on
        // the error stream.
        const Run run = run_quellor(
            {QStringLiteral("--import"), qpath(card), qpath(broken), qpath(env.root() / "none")});
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.out.size(), 2);
        QVERIFY(run.out.first().startsWith(QStringLiteral("Imported character Seraphina")));
        QCOMPARE(run.err.size(), 2);
        QCOMPARE(run.err.filter(QStringLiteral("Failed: ")).size(), 2);
        QVERIFY(run.err.filter(QStringLiteral("Line 2 is not a JSON object.")).size() == 1);
        QVERIFY(run.out.last().endsWith(QStringLiteral("0 already imported; 2 failed.")));

        const Run empty = run_quellor({QStringLiteral("--import")});
        // Calling the option without a path exits with 2, apart from the 1 used when items fail.
        QCOMPARE(empty.exit_code, 2);
        QVERIFY(!empty.err.isEmpty());
    }
};

QUELLOR_UI_TEST_MAIN(ImportCommandTest)
#include "import_command_test.moc"
