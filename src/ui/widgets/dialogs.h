#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

class QWidget;

namespace quellor::ui {

// The one seam for modal message boxes and file dialogs. Pages call these instead of
// QMessageBox / QFileDialog so tests can pre-answer them and see what was shown. UI thread only.
namespace dialogs {

enum class Kind { Info, Warning, Error, Question, Choice, OpenFile, SaveFile, OpenFolder };

// What a dialog showed (recorded for tests whether or not it was answered in advance).
struct Shown {
    Kind kind;
    QString title;
    QString text;
};

// Answers for the next dialogs, taken in order. A question takes a bool; a file dialog takes a
// path (empty = cancelled); a choice the index of the chosen button (-1 = dismissed). An
// info/warning/error box takes any answer (it only needs dismissing).
struct Answer {
    bool yes = false;
    QString path;
    int choice = -1;
};

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// A question with its own answers, left to right; the first has the focus. Returns the index of
// the chosen one, -1 when the box is dismissed (Escape or closed).
int ask_choice(QWidget* parent, const QString& title, const QString& text,
               const QStringList& choices);
void show_info(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_error(QWidget* parent, const QString& title, const QString& text);
// `filter` uses Qt's syntax ("Quellor character (*.quellor-character);;All files (*)").
// Returns an empty string when cancelled.
QString get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                           const QString& directory = {});
QString get_save_file_name(QWidget* parent, const QString& title, const QString& suggested_path,
                           const QString& filter);
// A folder to open; an empty string when cancelled.
QString get_existing_directory(QWidget* parent, const QString& title,
                               const QString& directory = {});

// ---- Test seam
// While scripted, dialogs never open: each call takes the next answer (a question with no
// answer left says no, a file dialog cancels) and is recorded.
void script(std::vector<Answer> answers);
void stop_scripting();
bool scripted();
const std::vector<Shown>& shown();
void clear_shown();

}  // namespace dialogs
}  // namespace quellor::ui
