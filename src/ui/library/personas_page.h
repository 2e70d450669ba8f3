#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "config/json_format.h"
#include "config/settings.h"
#include "store/persona_store.h"

namespace quellor::ui {

class PersonaEditor;
class WindowFrame;

// The Personas page: one card per stored persona with Edit, Duplicate and Set Default, and the
// persona editor windows it opens. Reads the store afresh each time it draws; holds only the
// list's host, forgotten when another page replaces it. UI thread.
class PersonasPage : public QObject {
    Q_OBJECT

  public:
    // `settings` keeps the default persona; the page saves them when it changes.
    PersonasPage(QObject* parent, WindowFrame& frame, std::shared_ptr<store::PersonaStore> personas,
                 config::AppSettings& settings);

    void show_personas_page();
    void set_default_persona(const std::string& persona_id);
    void duplicate_persona_action(const std::string& persona_id);
    // Asks first; `window` (an editor) parents the question and is closed after a delete.
    void delete_persona_action(const std::string& persona_id, QWidget* window = nullptr);
    // Opens the editor for the persona, or for a new one when the id is none or unknown.
    PersonaEditor* open_persona_editor(const std::optional<std::string>& persona_id = {});

    // Writes `default_persona_id` (empty clears it) and saves the settings; false when the
    // settings file could not be written (the value holds for this run either way).
    bool write_default_persona(const std::string& persona_id);
    // Draws the cards again when the page is on screen.
    void redraw();
    bool shown() const { return list_host != nullptr; }

    QPointer<QWidget> list_host;

  private:
    void render_list();
    std::optional<config::Json> find_persona(const std::string& persona_id) const;

    WindowFrame& frame_;
    std::shared_ptr<store::PersonaStore> personas_;
    config::AppSettings& settings_;
};

}  // namespace quellor::ui
