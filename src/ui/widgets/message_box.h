#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace quellor::ui {

// The application's own message boxes: the title in full as a heading, the text selectable, the
// theme's buttons. A question's safe answer ("No") has the focus and answers Enter and Escape;
// a destructive question marks its "Yes" in the danger colour. Modal; UI thread only.
enum class MessageTone { Info, Warning, Error };

void show_message_box(QWidget* parent, MessageTone tone, const QString& title, const QString& text);
bool ask_question_box(QWidget* parent, const QString& title, const QString& text);
// The answers as buttons, left to right, the first focused; the index chosen, -1 on Escape.
int ask_choice_box(QWidget* parent, const QString& title, const QString& text,
                   const QStringList& choices);

// Whether a question's "Yes" throws something away (deleting, rejecting, replacing, signing out).
bool is_destructive_question(const QString& title);

}  // namespace quellor::ui
