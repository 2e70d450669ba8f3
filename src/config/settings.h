#pragma once

#include "config/json_format.h"

namespace quellor::config {

// The settings: one open JSON object, unknown keys kept in their order.
using AppSettings = Json;

// Never fails: a missing or broken file gives the defaults (and stays on disk until a save).
AppSettings load_config();
// Writes the whole mapping atomically. Throws FileError.
void save_config(const AppSettings& settings);

// Whether a quiet line of figures shows under each reply of this run: the key
// `show_reply_figures`, on unless it holds false.
bool reply_figures_shown(const AppSettings& settings);

// The context length clamped to the range the engine accepts.
int clamp_context_length(long long value);

}  // namespace quellor::config
