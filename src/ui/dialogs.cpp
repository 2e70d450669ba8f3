#include "ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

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

void message(QWidget* parent, Kind kind, QMessageBox::Icon icon, const QString& title,
             const QString& text) {
    if (take(kind, title, text)) {
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

}  // namespace

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (auto answer = take(Kind::Question, title, text)) {
        return answer->yes;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void show_info(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Info, QMessageBox::Information, title, text);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Warning, QMessageBox::Warning, title, text);
}

void show_error(QWidget* parent, const QString& title, const QString& text) {
    message(parent, Kind::Error, QMessageBox::Critical, title, text);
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
