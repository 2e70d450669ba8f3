// Long conversations in the transcript, offscreen: a timing program rather than a Google
// Benchmark loop, because the goals are one-shot latencies, the longest stall of the UI loop and
// resident memory.
//   open 1,000 messages (rows set + first paint)        goal < 150 ms
//   re-render 1,000 messages after a reply              goal < 150 ms
//   open 10,000 messages                                goal < 500 ms
//   stream 20,000 fragments, one per 0 ms timer tick    goal: longest gap between ticks < 50 ms
//   resident memory with 1,000 messages open            goal < 90 MB
// Each latency is the median of several runs on fresh conversations (different texts, so no
// measurement is reused from an earlier run); the worst run is shown too.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "ui/widgets/pictures.h"
#include "ui/chat/transcript_view.h"
#include "ui_bench_util.h"

namespace {

using quellor::bench::resident_mb;

using quellor::ui::TranscriptRow;
using quellor::ui::TranscriptView;

constexpr const char* kWords[] = {
    "the",   "harbour", "lantern", "quiet", "she",    "said", "and",     "walked", "toward",
    "an",    "old",     "ship",    "rain",  "night",  "map",  "whisper", "of",     "salt",
    "wind",  "over",    "stone",   "door",  "\u2014", "yes,", "maybe",   "light",  "\U0001F30A",
    "calm.", "Then",    "again",   "small", "gull",   "rope", "deck",    "home",   "ever"};

QString sentence(std::mt19937& rng, int words) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
    QString out;
    for (int i = 0; i < words; ++i) {
        if (i > 0) {
            out += QLatin1Char(' ');
        }
        out += QString::fromUtf8(kWords[pick(rng)]);
    }
    return out;
}

// A conversation like a real one: short user lines, longer replies in a few paragraphs.
std::vector<TranscriptRow> conversation(int count, unsigned seed, const QString& user_portrait,
                                        const QString& character_portrait) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> user_words(3, 40);
    std::uniform_int_distribution<int> reply_words(20, 140);
    std::uniform_int_distribution<int> paragraphs(1, 4);
    std::vector<TranscriptRow> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TranscriptRow row;
        row.message_id = i + 1;
        const bool user = i % 2 == 0;
        row.role = user ? QStringLiteral("user") : QStringLiteral("assistant");
        row.speaker = user ? QStringLiteral("Mara") : QStringLiteral("Captain Ilse");
        row.initials = user ? QStringLiteral("M") : QStringLiteral("CI");
        row.portrait_path = user ? user_portrait : character_portrait;
        if (user) {
            row.text = sentence(rng, user_words(rng));
        } else {
            const int n = paragraphs(rng);
            for (int p = 0; p < n; ++p) {
                if (p > 0) {
                    row.text += QStringLiteral("\n\n");
                }
                row.text += sentence(rng, reply_words(rng) / n + 5);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// CPU time of the UI thread: on a machine shared with other work the wall time also counts the
// time this thread waited for a core, so both are reported.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Sample {
    double wall = 0;
    double cpu = 0;
};

// Sets the rows and paints once, as the chat page does when it opens a conversation.
Sample open_ms(TranscriptView& view, std::vector<TranscriptRow> rows) {
    QElapsedTimer timer;
    timer.start();
    const double cpu = thread_cpu_ms();
    view.set_rows(std::move(rows), true);
    view.viewport()->repaint();
    QCoreApplication::processEvents();
    return {static_cast<double>(timer.nsecsElapsed()) / 1e6, thread_cpu_ms() - cpu};
}

// Runs the UI loop until the background measuring of far rows is done and the portraits have
// arrived; returns the total and the longest single turn of the loop.
Sample settle(TranscriptView& view) {
    Sample total;
    double longest = 0;
    do {
        const double before = thread_cpu_ms();
        QCoreApplication::processEvents();
        const double spent = thread_cpu_ms() - before;
        total.cpu += spent;
        longest = std::max(longest, spent);
    } while (view.rows_pending_measure());
    quellor::ui::PictureCache::instance().wait_for_idle();
    QCoreApplication::processEvents();
    total.wall = longest;
    return total;
}

struct Figure {
    double median = 0;
    double worst = 0;
};

Figure summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

// Judged on the UI thread's CPU time; the wall time is shown beside it.
bool report(const char* what, const std::vector<Sample>& samples, double goal) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Sample& s : samples) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    const Figure w = summarise(wall);
    const Figure c = summarise(cpu);
    const bool met = c.median < goal;
    std::printf(
        "%-40s cpu median %7.1f worst %7.1f | wall median %7.1f worst %7.1f ms"
        "  goal < %.0f ms  %s\n",
        what, c.median, c.worst, w.median, w.worst, goal, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QString images = QStringLiteral(QUELLOR_BENCH_FIXTURES "/images/");
    const QString user_portrait = images + QStringLiteral("tall.png");
    const QString character_portrait = images + QStringLiteral("landscape.png");

    TranscriptView view;
    view.resize(1000, 800);
    view.show();
    QCoreApplication::processEvents();
    const double bare_mb = resident_mb();

    bool all_met = true;
    // A short run for trying changes: one run each and a tenth of the fragments.
    const bool quick = qEnvironmentVariableIsSet("QUELLOR_BENCH_QUICK");
    const int kRuns = quick ? 1 : 5;

    // Memory first, before larger conversations have grown the heap.
    view.set_rows(conversation(1000, 1, user_portrait, character_portrait), true);
    view.viewport()->repaint();
    settle(view);
    view.viewport()->repaint();
    const double open_mb = resident_mb();

    std::vector<Sample> open_1k;
    std::vector<Sample> rerender_1k;
    for (int run = 0; run < kRuns; ++run) {
        auto rows = conversation(1000, 100 + run, user_portrait, character_portrait);
        open_1k.push_back(open_ms(view, rows));
        settle(view);
        // The reply has been stored: the same history plus one message.
        rows.push_back(conversation(1001, 100 + run, user_portrait, character_portrait).back());
        rows.back().role = QStringLiteral("assistant");
        rerender_1k.push_back(open_ms(view, rows));
        settle(view);
    }

    std::vector<Sample> open_10k;
    std::vector<double> fill_10k_total;
    std::vector<double> fill_10k_longest;
    for (int run = 0; run < kRuns; ++run) {
        open_10k.push_back(
            open_ms(view, conversation(10000, 200 + run, user_portrait, character_portrait)));
        const Sample background = settle(view);
        fill_10k_total.push_back(background.cpu);
        fill_10k_longest.push_back(background.wall);
    }

    // Streaming into an open 1,000-message conversation, one fragment per tick of a 0 ms timer.
    view.set_rows(conversation(1000, 300, user_portrait, character_portrait), true);
    settle(view);
    TranscriptRow streaming;
    streaming.role = QStringLiteral("assistant");
    streaming.speaker = QStringLiteral("Captain Ilse");
    streaming.initials = QStringLiteral("CI");
    streaming.portrait_path = character_portrait;
    view._insert_conversation_turn(streaming, true);
    std::mt19937 rng(7);
    std::vector<QString> fragments;
    const int kFragments = quick ? 2000 : 20000;
    fragments.reserve(kFragments);
    for (int i = 0; i < kFragments; ++i) {
        QString fragment = sentence(rng, 1) + QLatin1Char(' ');
        if (i % 90 == 89) {
            fragment += QStringLiteral("\n\n");
        }
        fragments.push_back(fragment);
    }
    QElapsedTimer clock;
    qint64 last_tick = -1;
    double last_cpu = 0;
    Sample longest;
    int next = 0;
    QTimer pump;
    pump.setInterval(0);
    QObject::connect(&pump, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double cpu = thread_cpu_ms();
        if (last_tick >= 0) {
            longest.wall = std::max(longest.wall, static_cast<double>(now - last_tick) / 1e6);
            longest.cpu = std::max(longest.cpu, cpu - last_cpu);
        }
        last_tick = now;
        last_cpu = cpu;
        if (next >= kFragments) {
            pump.stop();
            app.quit();
            return;
        }
        view.append_streaming_text(fragments[static_cast<std::size_t>(next++)]);
    });
    clock.start();
    const double stream_cpu_start = thread_cpu_ms();
    pump.start();
    QApplication::exec();
    const double stream_total_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const double stream_cpu_ms = thread_cpu_ms() - stream_cpu_start;
    const double streamed_kb = static_cast<double>(view.streaming_text().size()) * 2 / 1024.0;

    std::printf("transcript benchmark, offscreen, view 1000 x 800, %d runs each\n", kRuns);
    all_met &= report("open 1,000 messages", open_1k, 150);
    all_met &= report("re-render 1,000 messages after a reply", rerender_1k, 150);
    all_met &= report("open 10,000 messages", open_10k, 500);
    std::printf(
        "  10,000 messages, measuring far rows afterwards in the background: cpu median "
        "%.0f ms in all, longest turn of the loop %.1f ms\n",
        summarise(fill_10k_total).median, summarise(fill_10k_longest).worst);
    all_met &= report("stream 20,000 fragments: longest stall", {longest}, 50);
    std::printf("  stream in all: cpu %.0f ms, wall %.0f ms, %.0f KB of text in the turn\n",
                stream_cpu_ms, stream_total_ms, streamed_kb);
    const bool memory_met = open_mb < 90;
    all_met &= memory_met;
    std::printf("%-40s %.1f MB (empty transcript %.1f MB)  goal < 90 MB  %s\n",
                "resident memory, 1,000 messages open", open_mb, bare_mb,
                memory_met ? "met" : "MISSED");
    std::printf("  portrait files decoded: %d\n",
                quellor::ui::PictureCache::instance().decode_count());
    return all_met ? 0 : 1;
}
