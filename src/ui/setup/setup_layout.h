#pragma once

#include <QString>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace quellor::ui::setup {

// The padded column of a full-window set-up screen, opened by the branding block.
QVBoxLayout* setup_column(QWidget* frame, int top_bottom = 42);
// A set-up screen's title: "Segoe UI" 19 bold.
QLabel* setup_title(QWidget* parent, const QString& text, const char* object_name);
// A muted, wrapped, selectable text line of a set-up screen.
QLabel* setup_text(QWidget* parent, const QString& text, const char* object_name, int wrap,
                   int points = 10);

}  // namespace quellor::ui::setup
