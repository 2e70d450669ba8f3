#pragma once

// Measuring helpers shared by the benchmarks that drive the real pages.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace quellor::bench {

// Runs the UI loop with a 0 ms ticker until `done`; returns the longest gap between ticks.
inline qint64 run_until(const std::function<bool()>& done, int timeout_ms = 120000) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 worst = 0;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    ticker.start();
    while (!done() && clock.elapsed() < timeout_ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ticker.stop();
    return std::max(worst, clock.elapsed() - last);
}

// This process's resident memory in MB (-1 where /proc does not tell).
inline double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return -1;
}

}  // namespace quellor::bench
