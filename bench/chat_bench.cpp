// Long chats through the real controller, offscreen, in a 1240 x 780 window: a timing program
// rather than a Google Benchmark loop, because the goals are one-shot latencies, the longest
// stall of the UI loop, file reads and resident memory.
//   open 1,000 / 10,000 messages with QuellorApp::show_main_app({conversation_id}), until the
//   transcript holds every row and has painted; compared in the same run with a plain QListView
//   (uniform row sizes) showing the same texts in the same window       goal: within 5x
//   send a message through the composer in the 10,000-message chat against the fake engine:
//   the longest gap between ticks of a 0 ms timer from the key press until the reply is stored
//                                                                       goal < 50 ms
//   files read by the stores on the UI thread during open, send, stream and finish  goal: 0
//   resident memory with the 10,000-message chat open, in a fresh process goal < 90 MB
//   the detail page of one of 5,000 characters (1024 x 1536 portraits) through the controller,
//   from the call until it has painted                                  goal < 100 ms
// Each latency is the median of several runs, each on a new controller (nothing of the
// conversation in memory); the worst run is shown too.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStringListModel>
#include <QTest>
#include <QTimer>

#include "app/quellor_app.h"
#include "config/constants.h"
#include "config/json_format.h"
#include "config/model_choices.h"
#include "config/path_text.h"
#include "config/settings.h"
#include "fake_ollama/fake_engine.h"
#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/file_reads.h"
#include "store/persona_store.h"
#include "store/record_folders.h"
#include "support/test_env.h"
#include "ui/library/characters_page.h"
#include "ui/chat/chat_page.h"
#include "ui/widgets/pictures.h"
#include "ui/chat/transcript_view.h"
#include "bench_stats.h"
#include "ui_bench_util.h"

namespace {

using quellor::bench::median;
using quellor::bench::resident_mb;
using quellor::bench::run_until;
using quellor::bench::worst_of;

namespace fs = std::filesystem;
using quellor::config::Json;

constexpr int kRuns = 3;
constexpr int kCharacters = 5000;
const QSize kWindow(1240, 780);

constexpr const char* kWords[] = {
    "the",   "harbour", "lantern", "quiet", "she",    "said", "and",     "walked", "toward",
    "an",    "old",     "ship",    "rain",  "night",  "map",  "whisper", "of",     "salt",
    "wind",  "over",    "stone",   "door",  "\u2014", "yes,", "maybe",   "light",  "\U0001F30A",
    "calm.", "Then",    "again",   "small", "gull",   "rope", "deck",    "home",   "ever"};

std::string sentence(std::mt19937& rng, int words) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    std::string out;
    for (int i = 0; i < words; ++i) {
        out += i > 0 ? " " : "";
        out += kWords[pick(rng)];
    }
    return out;
}

// Short user lines, longer replies in a few paragraphs.
std::vector<std::string> texts(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> user_words(3, 40);
    std::uniform_int_distribution<int> reply_words(20, 140);
    std::uniform_int_distribution<int> paragraphs(1, 4);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            out.push_back(sentence(rng, user_words(rng)));
            continue;
        }
        std::string reply;
        const int n = paragraphs(rng);
        for (int p = 0; p < n; ++p) {
            reply += p > 0 ? "\n\n" : "";
            reply += sentence(rng, reply_words(rng) / n + 5);
        }
        out.push_back(reply);
    }
    return out;
}

// The messages written in one transaction (the store's own append is one per message).
void fill_conversation(const fs::path& db_path, const std::string& conversation,
                       const std::vector<std::string>& contents, const std::string& user_name) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.string().c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (conversation_id, role, content, speaker_id, "
                       "speaker_name, created_at, sort_order) VALUES (?, ?, ?, ?, ?, "
                       "'2025-03-01T18:04:05.123456+00:00', ?)",
                       -1, &insert, nullptr);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const bool user = i % 2 == 0;
        sqlite3_bind_text(insert, 1, conversation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, user ? "user" : "assistant", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, contents[i].c_str(), -1, SQLITE_TRANSIENT);
        if (user) {
            sqlite3_bind_text(insert, 4, "user", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 5, user_name.c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(insert, 4);
            sqlite3_bind_null(insert, 5);
        }
        sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(i + 1));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

QImage make_portrait() {
    QImage image(1024, 1536, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1024, 1536);
    gradient.setColorAt(0, QColor(20, 40, 90));
    gradient.setColorAt(1, QColor(200, 160, 120));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 400; ++i) {
        painter.setPen(QColor((i * 37) % 255, (i * 91) % 255, (i * 53) % 255));
        painter.drawEllipse((i * 131) % 1024, (i * 197) % 1536, 40 + i % 90, 30 + i % 70);
    }
    return image;
}

// Store reads on the UI thread while it is counting.
class UiReads {
  public:
    UiReads() : ui_(std::this_thread::get_id()) {
        quellor::store::set_file_read_observer([this](const fs::path&) {
            if (counting_ && std::this_thread::get_id() == ui_) {
                ++count_;
            }
        });
    }
    ~UiReads() { quellor::store::set_file_read_observer({}); }
    UiReads(const UiReads&) = delete;
    UiReads& operator=(const UiReads&) = delete;
    void start() { counting_ = true; }
    void stop() { counting_ = false; }
    int count() const { return count_; }

  private:
    std::thread::id ui_;
    std::atomic<bool> counting_{false};
    std::atomic<int> count_{0};
};

// The same texts in a plain list view with uniform rows: the floor for showing them.
double plain_list_ms(const std::vector<std::string>& contents) {
    QElapsedTimer timer;
    timer.start();
    QStringList list;
    list.reserve(static_cast<qsizetype>(contents.size()));
    for (const auto& text : contents) {
        list << QString::fromStdString(text);
    }
    QListView view;
    view.resize(kWindow);
    view.setUniformItemSizes(true);
    QStringListModel model(list);
    view.setModel(&model);
    view.show();
    view.scrollToBottom();
    view.viewport()->repaint();
    QApplication::processEvents();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

struct OpenResult {
    double open_ms = 0;
    double stall_ms = 0;
};

struct Fixture {
    quellor::testing::TempAppData data;
    quellor::fakes::FakeEngine engine;
    std::optional<quellor::testing::ScopedEnv> host;

    Fixture() {
        engine.start();
        engine.set_installed({quellor::config::find_model_choice("lightweight")->model});
        host.emplace("OLLAMA_HOST", engine.base_url());
        auto settings = quellor::config::load_config();
        settings["selected_model_id"] = "lightweight";
        quellor::config::save_config(settings);
    }
};

struct AppRun {
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    quellor::app::QuellorApp* app = nullptr;

    AppRun() {
        root->resize(kWindow);
        app = new quellor::app::QuellorApp(root.get(), true);
        root->show();
        run_until([] { return true; });
        quellor::ui::PictureCache::instance().clear();
    }
    ~AppRun() {
        root.reset();
        QApplication::processEvents();
    }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;

    quellor::ui::ChatPage& page() { return app->chat_page(); }

    bool shown(int rows) {
        auto* view = page().chat.data();
        return view != nullptr && !page().loading_messages() && view->row_count() >= rows;
    }

    OpenResult open(const std::string& conversation, int rows) {
        QElapsedTimer timer;
        timer.start();
        app->show_main_app({{"conversation_id", QString::fromStdString(conversation)}});
        const qint64 call = timer.elapsed();
        const qint64 stall = run_until([&] { return shown(rows); });
        page().chat->viewport()->repaint();
        QApplication::processEvents();
        return {static_cast<double>(timer.nsecsElapsed()) / 1e6,
                static_cast<double>(std::max(call, stall))};
    }
};

// A fresh process, as a user's would be, that opens the conversation, waits until every row is
// measured and every portrait decoded, and prints its resident memory. Earlier runs in the
// benchmark's own process would leave their freed memory counted.
int report_resident_memory(const std::string& conversation) {
    quellor::fakes::FakeEngine engine;
    engine.start();
    engine.set_installed({quellor::config::find_model_choice("lightweight")->model});
    quellor::testing::ScopedEnv host("OLLAMA_HOST", engine.base_url());
    AppRun app;
    app.open(conversation, 10000);
    run_until([&] { return !app.page().chat->rows_pending_measure(); });
    quellor::ui::PictureCache::instance().wait_for_idle();
    run_until([] { return true; });
    std::printf("%.1f\n", resident_mb());
    return 0;
}

// Runs this program again with --resident in the same data folder.
double resident_mb_in_fresh_process(const char* self, const std::string& conversation) {
    QProcess child;
    child.start(QString::fromLocal8Bit(self),
                {QStringLiteral("--resident"), QString::fromStdString(conversation)});
    if (!child.waitForFinished(300000) || child.exitCode() != 0) {
        return -1;
    }
    return child.readAllStandardOutput().trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--resident") {
        return report_resident_memory(argv[2]);
    }
    Fixture fixture;
    const auto portrait = fixture.data.root() / "portrait.png";
    make_portrait().save(QString::fromStdString(portrait.string()));

    // A character, six personas (one the default) and the two conversations.
    std::string conversation_1k;
    std::string conversation_10k;
    std::vector<std::string> texts_1k = texts(1000, 7);
    std::vector<std::string> texts_10k = texts(10000, 11);
    {
        quellor::store::CharacterStore characters;
        quellor::store::PersonaStore personas;
        quellor::store::ConversationStore conversations;
        const Json ilse = characters.save_character({{"name", "Captain Ilse"}}, portrait);
        Json mara;
        for (const char* name : {"Mara", "Jun", "Odile", "Tove", "Rafe", "Sim"}) {
            const Json saved = personas.save_persona({{"name", name}}, portrait);
            if (mara.is_null()) {
                mara = saved;
            }
        }
        auto settings = quellor::config::load_config();
        settings["default_persona_id"] = mara["id"];
        quellor::config::save_config(settings);
        const std::pair<std::string*, const std::vector<std::string>*> made[] = {
            {&conversation_1k, &texts_1k}, {&conversation_10k, &texts_10k}};
        for (const auto& [id, contents] : made) {
            quellor::store::NewConversation fields;
            fields.title = "Voyage";
            fields.model_id = "lightweight";
            fields.character_id = ilse["id"].get<std::string>();
            fields.persona_id = mara["id"].get<std::string>();
            fields.persona_snapshot = personas.snapshot(mara);
            *id = conversations.create_conversation(fields);
            fill_conversation(conversations.db_path(), *id, *contents, "Mara");
        }
    }

    // Opening, against a plain list of the same texts.
    struct OpenCase {
        const char* name;
        const std::string* conversation;
        const std::vector<std::string>* contents;
        std::vector<double> open, stall, plain;
    };
    OpenCase cases[] = {{"1,000 messages", &conversation_1k, &texts_1k, {}, {}, {}},
                        {"10,000 messages", &conversation_10k, &texts_10k, {}, {}, {}}};
    int open_reads = 0;
    {
        UiReads reads;
        for (int run = 0; run < kRuns; ++run) {
            for (OpenCase& c : cases) {
                c.plain.push_back(plain_list_ms(*c.contents));
                AppRun app;
                reads.start();
                const OpenResult result =
                    app.open(*c.conversation, static_cast<int>(c.contents->size()));
                reads.stop();
                c.open.push_back(result.open_ms);
                c.stall.push_back(result.stall_ms);
            }
        }
        open_reads = reads.count();
    }

    // Sending in the 10,000-message chat: key press to stored reply, with the rest of the rows
    // still being measured in the background as a user who types at once would meet them.
    std::vector<double> send_gap, send_total;
    double rss_10k = 0;
    int send_reads = 0;
    {
        UiReads reads;
        for (int run = 0; run < kRuns; ++run) {
            AppRun app;
            app.open(conversation_10k, 10000 + 2 * run);
            quellor::store::ConversationStore conversations;
            const auto before = conversations.count_messages(conversation_10k);
            quellor::fakes::ChatScript reply;
            reply.fragments.clear();
            for (int i = 0; i < 120; ++i) {
                reply.fragments.push_back(i % 9 == 8 ? "\n\n" : "word ");
            }
            reply.delay_between = std::chrono::milliseconds(2);
            fixture.engine.queue_chat(reply);
            app.page().entry->setPlainText(QStringLiteral("Where does the map lead?"));
            QElapsedTimer timer;
            timer.start();
            reads.start();
            QTest::keyClick(app.page().entry.data(), Qt::Key_Return);
            const qint64 gap = run_until([&] {
                return !app.page().generating() &&
                       conversations.count_messages(conversation_10k) == before + 2;
            });
            reads.stop();
            send_total.push_back(static_cast<double>(timer.elapsed()));
            send_gap.push_back(static_cast<double>(gap));
        }
        send_reads = reads.count();
    }
    rss_10k = resident_mb_in_fresh_process(argv[0], conversation_10k);

    // The detail page of one of 5,000 characters. The folders are written directly (the
    // portrait hard-linked), which is what 5,000 saves would leave on disk.
    std::vector<double> detail_ms, detail_cold_ms;
    std::string some_id;
    {
        const fs::path dir = quellor::config::data_locations().CHARACTERS_DIR;
        for (int i = 0; i < kCharacters; ++i) {
            const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            const std::string name = "Traveller " + std::to_string(i);
            const fs::path folder =
                quellor::store::record_folders::new_folder(dir, Json(name), "character", id);
            fs::create_directories(folder);
            Json record{
                {"id", id},
                {"name", name},
                {"summary", "A traveller with a long memory, number " + std::to_string(i) + "."},
                {"category", "Adventure"},
                {"avatar", "avatar.png"}};
            quellor::store::CharacterStore::_normalize(record);
            std::ofstream(folder / "character.json") << quellor::config::dump_record_json(record);
            fs::create_hard_link(portrait, folder / "avatar.png");
            if (i == kCharacters / 2) {
                some_id = id;
            }
        }
        for (int run = 0; run < kRuns; ++run) {
            // A new run of the program: the first lookup builds the index.
            AppRun app;
            QElapsedTimer cold;
            cold.start();
            app.app->characters_page().show_character_detail(QString::fromStdString(some_id));
            app.root->repaint();
            QApplication::processEvents();
            detail_cold_ms.push_back(static_cast<double>(cold.nsecsElapsed()) / 1e6);
            // The user's path: the Characters page, then a card.
            app.app->show_characters_page();
            run_until([&] { return !app.app->characters_page().loading(); });
            QElapsedTimer timer;
            timer.start();
            app.app->characters_page().show_character_detail(QString::fromStdString(some_id));
            app.root->repaint();
            QApplication::processEvents();
            detail_ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    }

#ifdef NDEBUG
    const char* build = "optimised build";
#else
    const char* build = "DEBUG build: not comparable with the goals";
#endif
    std::printf("chat benchmark, offscreen, %dx%d, %s; %d runs (median, worst)\n", kWindow.width(),
                kWindow.height(), build, kRuns);
    for (const OpenCase& c : cases) {
        const double plain = median(c.plain);
        std::printf(
            "open %-16s %7.0f ms (worst %5.0f), plain QListView %5.0f ms, ratio %4.1fx "
            "(goal <= 5x); longest UI stall %4.0f ms\n",
            c.name, median(c.open), worst_of(c.open), plain, median(c.open) / std::max(1.0, plain),
            median(c.stall));
    }
    std::printf(
        "send + stream + store in 10,000 messages: longest UI gap %4.0f ms (worst %4.0f, "
        "goal < 50), key press to stored reply %5.0f ms\n",
        median(send_gap), worst_of(send_gap), median(send_total));
    std::printf("store files read on the UI thread: open %d, send/stream/finish %d (goal 0)\n",
                open_reads, send_reads);
    std::printf("resident memory with 10,000 messages open: %.1f MB (goal < 90 MB)\n", rss_10k);
    std::printf(
        "detail page, one of %d characters: %.0f ms (worst %.0f, goal < 100) after the "
        "Characters page; %.0f ms as the first lookup of a run (index built)\n",
        kCharacters, median(detail_ms), worst_of(detail_ms), median(detail_cold_ms));
    return 0;
}
