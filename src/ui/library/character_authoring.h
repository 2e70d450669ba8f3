#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "authoring/authoring_runner.h"
#include "config/settings.h"
#include "ui/shell/app_context.h"

class QDialog;

namespace quellor::ui {

class CharacterCreator;
class Navigator;
class UiCallbackGate;
class WindowFrame;

// What the authoring windows use: the frame their windows open from, the route to a
// character's page, the store builds write to, the user's settings and the model they run on.
struct CharacterAuthoringContext {
    WindowFrame& frame;
    Navigator& navigator;
    std::shared_ptr<store::CharacterStore> characters;
    const config::AppSettings& settings;
    const ModelChoice& models;
};

// Opens the creator, refinement and "ready" windows and runs their engine requests. Owns the
// worker runner, so a build or refinement outlives the window that started it (closing the
// window never cancels the work) but never the application. UI thread; workers report through
// a callback gate.
class CharacterAuthoring : public QObject {
    Q_OBJECT

  public:
    CharacterAuthoring(QObject* parent, const CharacterAuthoringContext& context);
    ~CharacterAuthoring() override;

    QDialog* open_character_creator();
    // None when the character is not found.
    QDialog* open_refine_character(const QString& character_id);

    // Starts a build for an open creator (already validated).
    void build_character_definition(CharacterCreator* creator, authoring::CharacterBrief brief);
    void refine_character_definition(QDialog* window, const QString& character_id,
                                     const QString& instruction,
                                     std::function<void(const QString&)> on_failed);
    // The build saved `character`: closes its creator (when still open) and shows the ready window.
    QDialog* character_build_finished(CharacterCreator* creator,
                                      const authoring::CharacterRecord& character);

    // Starts a new chat with a character ("Chat with {name}"); set by the chat page when it
    // lands. Without it the character's detail page opens instead.
    std::function<void(const authoring::CharacterRecord&)> start_chat_with;

    // Workers still running (tests wait on it).
    std::size_t running_workers() const { return runner_.running(); }
    // The user's settings, as the prompts read them.
    std::string preferred_name() const;

  private:
    CharacterAuthoringContext context_;
    std::shared_ptr<UiCallbackGate> gate_;
    authoring::AuthoringRunner runner_;
};

}  // namespace quellor::ui
