#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <QString>

#include "config/path_text.h"

namespace quellor::ui {

// The core's UTF-8 text as a QString.
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A path as a QString, read as UTF-8 on every platform (a path's narrow string() is in the
// ANSI code page on Windows and loses names it cannot hold).
inline QString qs_path(const std::filesystem::path& path) {
    return qs(config::path_text(path));
}
// Empty for none.
inline QString qs_path(const std::optional<std::filesystem::path>& path) {
    return path ? qs_path(*path) : QString();
}

}  // namespace quellor::ui
