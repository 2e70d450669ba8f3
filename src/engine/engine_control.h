#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "config/model_choices.h"

namespace quellor::engine {

using namespace std::chrono_literals;

// Stateless functions that find, start and query the local engine. Any thread. Every failure
// is hidden behind a plain result (false, none, an empty set).

// Base address of the engine, "http://127.0.0.1:11434" unless OLLAMA_HOST says otherwise.
std::string ollama_url();

unsigned long hidden_creation_flags();
bool ollama_running();
std::optional<std::filesystem::path> find_ollama_exe();
// Folder into which the engine installer unpacks the engine for this user.
std::filesystem::path user_engine_dir();
bool start_ollama(int checks = 30, std::chrono::milliseconds interval = 500ms);
std::set<std::string> installed_models();
bool model_installed(const std::string& tag);
std::optional<std::string> resolve_installed_model(
    const config::ModelChoice& model_info,
    const std::optional<std::set<std::string>>& installed = std::nullopt);
std::filesystem::path default_model_directory();

}  // namespace quellor::engine
