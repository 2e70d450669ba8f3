// The Characters page with 500 characters, each with a 1024 x 1536 portrait, offscreen: a timing
// program rather than a Google Benchmark loop, because the goals are one-shot latencies and the
// longest stall of the UI loop.
//   first paint: from show_characters_page() to the first card painted     goal < 300 ms
//   longest gap between 0 ms timer ticks while the cards fill in and the
//   visible portraits decode                                               goal < 50 ms
//   resize across a column step: the re-flow, its longest stall and the
//   portrait files decoded during it                                       goal: 0 decodes
// The window is 1600 x 1000 (4 columns), then 1200 x 1000 (3 columns). Each run starts on a
// fresh picture cache; the characters are written once before the first run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include "app/quellor_app.h"
#include "support/test_env.h"
#include "ui/library/character_card.h"
#include "ui/library/characters_page.h"
#include "ui/widgets/pictures.h"
#include "bench_stats.h"
#include "ui_bench_util.h"

namespace {

using quellor::bench::median;
using quellor::bench::run_until;

constexpr int kCharacters = 500;
constexpr int kRuns = 3;

// A portrait with some detail, so the decoder has real work.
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

// Records the first paint of any card.
class PaintWatch : public QObject {
  public:
    qint64 first_paint_ms = -1;
    QElapsedTimer* clock = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (first_paint_ms < 0 && event->type() == QEvent::Paint &&
            qobject_cast<quellor::ui::CharacterCard*>(watched) != nullptr) {
            first_paint_ms = clock->elapsed();
        }
        return false;
    }
};

bool visible_portraits_ready(quellor::ui::CharactersPage& page) {
    for (const auto& card : page.cards()) {
        if (card && !card->visibleRegion().isEmpty() && !card->portrait()->showing_picture()) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    quellor::testing::TempAppData data;
    quellor::testing::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:9");

    const auto portrait = data.root() / "portrait.png";
    make_portrait().save(QString::fromStdString(portrait.string()));
    {
        quellor::store::CharacterStore store;
        for (int i = 0; i < kCharacters; ++i) {
            quellor::config::Json record{
                {"name", "Character " + std::to_string(i)},
                {"summary", "A traveller with a long memory and a short temper, number " +
                                std::to_string(i) + "."},
                {"category", "Adventure"},
                {"tags", "quest; travel, mystery"}};
            store.save_character(record, portrait);
        }
    }

    std::vector<double> first_paint, fill_stall, fill_total, reflow_ms, reflow_stall;
    int reflow_decodes = 0;
    int settle_decodes = 0;
    int fill_decodes = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto root = std::make_unique<QWidget>();
        root->resize(1600, 1000);
        auto* app = new quellor::app::QuellorApp(root.get(), true);
        root->show();
        run_until([] { return true; });
        auto& cache = quellor::ui::PictureCache::instance();
        cache.clear();
        const int decodes_before = cache.decode_count();
        auto& page = app->characters_page();

        PaintWatch watch;
        QElapsedTimer clock;
        watch.clock = &clock;
        application.installEventFilter(&watch);
        clock.start();
        app->show_characters_page();
        const qint64 call_ms = clock.elapsed();
        const qint64 stall = run_until([&] {
            return watch.first_paint_ms >= 0 && !page.loading() && visible_portraits_ready(page);
        });
        fill_total.push_back(static_cast<double>(clock.elapsed()));
        application.removeEventFilter(&watch);
        first_paint.push_back(static_cast<double>(watch.first_paint_ms));
        fill_stall.push_back(static_cast<double>(std::max(call_ms, stall)));
        fill_decodes = cache.decode_count() - decodes_before;

        const int before_reflow = cache.decode_count();
        QElapsedTimer reflow_clock;
        reflow_clock.start();
        root->resize(1200, 1000);
        const qint64 resize_call = reflow_clock.elapsed();
        const qint64 worst = run_until([&] { return page.column_count() == 3; });
        run_until(
            [&] { return reflow_clock.elapsed() > 100; });  // layout settles, no new sizes yet
        reflow_ms.push_back(static_cast<double>(resize_call));
        reflow_stall.push_back(static_cast<double>(std::max(resize_call, worst)));
        reflow_decodes = cache.decode_count() - before_reflow;
        run_until([&] { return visible_portraits_ready(page); });
        cache.wait_for_idle();
        settle_decodes = cache.decode_count() - before_reflow - reflow_decodes;

        root.reset();
        QApplication::processEvents();
    }

    std::printf(
        "characters benchmark, offscreen, %d characters with 1024 x 1536 portraits, "
        "%d runs (median)\n",
        kCharacters, kRuns);
    std::printf("%-48s %6.0f ms  goal < 300 ms\n", "first card painted", median(first_paint));
    std::printf("%-48s %6.0f ms  goal < 50 ms\n", "longest UI-loop stall while filling in",
                median(fill_stall));
    std::printf("%-48s %6.0f ms  (%d portrait files decoded: the visible ones)\n",
                "all cards in, visible portraits shown", median(fill_total), fill_decodes);
    std::printf("%-48s %6.0f ms, longest stall %.0f ms, %d files decoded during it\n",
                "resize 1600 -> 1200 px (4 -> 3 columns)", median(reflow_ms), median(reflow_stall),
                reflow_decodes);
    std::printf("%-48s %d files decoded for the new size of the visible cards\n",
                "after the resize settles", settle_decodes);
    return 0;
}
