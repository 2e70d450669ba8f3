#pragma once

#include <functional>

#include <QString>

class QWidget;

namespace quellor::ui {

// "Starting Quellor" while the start-up checks the local engine, built into the empty `screen`.
void build_starting_screen(QWidget* screen);

// "Local AI engine problem" with `message` and "Try Again", which runs `retry`.
void build_engine_error_screen(QWidget* screen, const QString& message,
                               std::function<void()> retry);

}  // namespace quellor::ui
