#include "ui/widgets/dialogs.h"

#include <QFileDialog>

#include "ui/widgets/message_box.h"

namespace quellor::ui::dialogs {

namespace {

struct Script {
    bool active = false;
    std::deque<Answer> answers;
    std::vector<Shown> shown;
};

Script& script_state() {
    static Script state;
    return state;
}

// Records the dialog; returns the scripted answer when scripting (a default one when none is
// left), or nothing when the real dialog should open.
std::optional<Answer> take(Kind kind, const QString& title, const QString& text) {
    Script& state = script_state();
    state.shown.push_back({kind, title, text});
    if (!state.active) {
        return std::nullopt;
    }
    if (state.answers.empty()) {
        return Answer{};
    }
    Answer answer = state.answers.front();
    state.answers.pop_front();
    return answer;
}

void message(QWidget* parent, Kind kind, MessageTone tone, const QString& title,
             const QString& text) {
    if (take(kind, title, text)) {
        return;
    }
    show_message_box(parent, tone, title, text);
}

}  // namespace

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (auto answer = take(Kind::Question, title, text)) {
        return answer->yes;
    }
    return ask_question_box(parent, title, text);
}

int ask_choice(QWidget* parent, const QString& title, const QString& text,
               const QStringList& choices) {
    if (auto answer = take(Kind::Choice, title, text)) {
        return answer->choice;
    }
    return ask_choice_box(parent, title, text, choices);
}

void show_info(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Info, MessageTone::Info, title, text);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Warning, MessageTone::Warning, title, text);
}

void show_error(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Error, MessageTone::Error, title, text);
}

QString get_open_file_name(QWidget* parent, const QString& title, const QString& filter,
                           const QString& directory) {
    if (auto answer = take(Kind::OpenFile, title, filter)) {
        return answer->path;
    }
    return QFileDialog::getOpenFileName(parent, title, directory, filter);
}

QString get_save_file_name(QWidget* parent, const QString& title, const QString& suggested_path,
                           const QString& filter) {
    if (auto answer = take(Kind::SaveFile, title, suggested_path)) {
        return answer->path;
    }
    return QFileDialog::getSaveFileName(parent, title, suggested_path, filter);
}

QString get_existing_directory(QWidget* parent, const QString& title, const QString& directory) {
    if (auto answer = take(Kind::OpenFolder, title, directory)) {
        return answer->path;
    }
    return QFileDialog::getExistingDirectory(parent, title, directory);
}

void script(std::vector<Answer> answers) {
    Script& state = script_state();
    state.active = true;
    state.answers.assign(answers.begin(), answers.end());
}

void stop_scripting() {
    Script& state = script_state();
    state.active = false;
    state.answers.clear();
}

bool scripted() {
    return script_state().active;
}

const std::vector<Shown>& shown() {
    return script_state().shown;
}

void clear_shown() {
    script_state().shown.clear();
}

}  // namespace quellor::ui::dialogs
