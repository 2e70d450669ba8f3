#pragma once

#include <string>

#include <QString>

#include "config/json_format.h"

class QFrame;
class QLabel;
class QLineEdit;
class QWidget;

namespace quellor::ui::online_ui {

// Small pieces shared by the account, catalog, publication and review screens. UI thread.

// The text of `key` in `object` (strings only), else `fallback` when missing or empty.
QString text_of(const config::Json& object, const char* key, const QString& fallback = {});
// SERVICE_SITE_NAME as shown text.
QString site_name();
// A one-line entry in the input look, `extra` pixels of inner height above and below.
QLineEdit* entry(QWidget* parent, const QString& object_name, int extra, bool masked = false);
// A `panel` box with a one-pixel `border` (or `border_colour`) outline and a vertical layout.
QFrame* box(QWidget* parent, const QString& object_name, int margin_x, int margin_y,
            const char* background = "panel", const char* border_colour = "border");
// A muted, wrapped, selectable text label.
QLabel* muted_text(QWidget* parent, const QString& text, int wrap, const QString& object_name,
                   const char* colour = "muted", int points = 10);

}  // namespace quellor::ui::online_ui
