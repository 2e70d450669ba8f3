#pragma once

#include <string_view>

#include <QString>

namespace quellor::ui {

// The core's UTF-8 text as a QString.
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace quellor::ui
