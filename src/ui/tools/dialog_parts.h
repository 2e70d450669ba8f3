#pragma once

#include <filesystem>

#include <QMargins>
#include <QSize>
#include <QString>

class QDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace quellor::ui {

class WindowFrame;

// Pieces shared by the small tool windows (model manager, settings, status, trust center).

// A new non-modal tool window from the frame's themed_toplevel, named, titled and sized;
// Escape closes it (QDialog) and it is deleted on closing.
QDialog* new_tool_window(WindowFrame& frame, const QString& object_name, const QString& title,
                         QSize size, QSize minimum);
// Lays `content` over the whole of `window`.
void fill_window(QDialog* window, QWidget* content);

// The shown tool window named `object_name` among the main window's children, if any (one that
// is closing does not count).
QDialog* find_open_window(QWidget* main_window, const QString& object_name);

// A box in `panel` with a one-pixel `border` outline and the given inner margins; its
// vertical layout spaces rows `spacing` apart.
QFrame* info_box(QWidget* parent, const QString& object_name, QMargins inner, int spacing);

// A row of `box`: the caption at the left ("Segoe UI" 9, `muted`) and the value at the right
// ("Segoe UI" 9 bold, wrapped at `wrap`, right-aligned, selectable). Returns the value label.
QLabel* add_info_row(QFrame* box, const QString& caption, const QString& value, int wrap,
                     const char* value_colour, const QString& value_object_name);

// Shows a folder in the file manager, creating it first; on failure the error box "Could not
// open folder" with the reason appears over `main_window`. UI thread.
void open_model_folder(QWidget* main_window, const std::filesystem::path& path);

// The flat look of form fields: `input` background, `text` colour, no border. `type` is the
// widget's class name in the style sheet ("QLineEdit").
QString form_input_style(const char* type);
// A bold "Segoe UI" 10 caption over a field; it also names the field for screen readers.
QLabel* field_caption(QWidget* parent, const QString& text, QWidget* buddy);
// A one-line field in "Segoe UI" 10 with `pad_y` pixels above and below the text.
QLineEdit* form_line_edit(QWidget* parent, const QString& object_name, const QString& value,
                          int pad_y);
// A word-wrapping text area `lines` lines high, 10 by 8 pixels of inner space; Tab moves on.
QPlainTextEdit* form_text_area(QWidget* parent, const QString& object_name, const QString& value,
                               int lines);

// Makes label text selectable with the mouse and keyboard (paths, names a user may copy).
void make_selectable(QLabel* label);

// `text` with a zero-width break opportunity after each separator of an address or a path
// ("/", "\", ".", ":"), so that a long one wraps between its parts; "http://" and "C:\" stay
// whole.
QString with_path_breaks(const QString& text);
// The text without those break opportunities.
QString without_path_breaks(const QString& text);
// Shows an address or a path in a selectable label that wraps between its parts; what the
// user copies from it (Ctrl+C, its menu, the X11 selection) is the plain text.
void show_path_text(QLabel* label, const QString& text);

}  // namespace quellor::ui
