#pragma once

#include <memory>
#include <stdexcept>

#include <QString>

#include "store/character_store.h"
#include "store/conversation_store.h"
#include "store/persona_store.h"

class QWidget;

namespace quellor::app {

class QuellorApp;

// A start-up step that cannot go on. The text names the file or folder and says what to do.
class StartupError : public std::runtime_error {
  public:
    StartupError(QString title, QString text)
        : std::runtime_error(text.toStdString()),
          title_(std::move(title)),
          text_(std::move(text)) {}
    const QString& title() const { return title_; }
    const QString& text() const { return text_; }

  private:
    QString title_;
    QString text_;
};

// The three stores the controller opens at start. Throws StartupError when the data folder
// cannot be written or the database cannot be opened; nothing on disk is changed or removed.
struct OpenedStores {
    std::unique_ptr<store::ConversationStore> conversations;
    std::unique_ptr<store::CharacterStore> characters;
    std::unique_ptr<store::PersonaStore> personas;
};
OpenedStores open_stores();

// Builds the controller on `root`. When it cannot start, shows an error window saying why and
// what to do and returns nullptr; the caller then ends with a non-zero status. UI thread.
QuellorApp* open_quellor_app(QWidget* root, bool setup_preview);

}  // namespace quellor::app
