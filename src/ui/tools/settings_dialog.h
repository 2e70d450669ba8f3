#pragma once

#include <QAbstractSpinBox>
#include <QPointer>
#include <QWidget>

#include "config/settings.h"

class QCheckBox;
class QDialog;
class QLineEdit;
class QPlainTextEdit;

namespace quellor::ui {

class ChatPage;
class RoundedButton;
class WindowFrame;

// A number field that steps by 1024 between 1024 and 131072 but keeps whatever text is typed,
// so that saving decides what a typed value means.
class ContextLengthField : public QAbstractSpinBox {
    Q_OBJECT

  public:
    explicit ContextLengthField(QWidget* parent);
    void setText(const QString& text);
    void stepBy(int steps) override;
    QSize sizeHint() const override;

  protected:
    StepEnabled stepEnabled() const override;
};

// The "Quellor Settings" window: creator handle, user name, system prompt, context length and
// the reply figures line, plus where models are stored. "Save" writes the settings; "Cancel" and
// Escape change nothing. UI thread.
class SettingsDialog : public QWidget {
    Q_OBJECT

  public:
    // Edits `settings`; the open chat in `chat_page` follows a change of the figures line.
    static void open_settings(WindowFrame& frame, config::AppSettings& settings,
                              ChatPage& chat_page);

    SettingsDialog(WindowFrame& frame, config::AppSettings& settings, ChatPage& chat_page,
                   QDialog* window);

    // Applies the fields to the settings and writes them; closes the window unless the write
    // fails (the values are in effect in memory either way).
    void save();

  private:
    WindowFrame& frame_;
    config::AppSettings& settings_;
    ChatPage& chat_page_;
    QPointer<QDialog> window_;
    QLineEdit* creator_handle_;
    QLineEdit* user_name_;
    QPlainTextEdit* system_prompt_;
    ContextLengthField* context_length_;
    QCheckBox* reply_figures_;
};

}  // namespace quellor::ui
