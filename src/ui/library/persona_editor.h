#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "config/json_format.h"
#include "config/settings.h"
#include "store/persona_store.h"

class QCheckBox;
class QDialog;
class QLineEdit;
class QPlainTextEdit;

namespace quellor::ui {

class PersonasPage;
class PictureFrame;

// The "Create Persona" / "Edit Persona" window. Works on its own copy of the persona; nothing
// is written until "Save Persona" or a confirmed "Delete". Escape or "Cancel" close it. UI thread.
class PersonaEditor : public QWidget {
    Q_OBJECT

  public:
    // `stored` is the persona as the store returned it, or null for a new one.
    PersonaEditor(std::shared_ptr<store::PersonaStore> personas,
                  const config::AppSettings& settings, PersonasPage& page, QDialog* window,
                  const config::Json& stored, bool default_ticked);

    QDialog* editor_window() const { return window_; }
    void choose_portrait();
    void save();
    // The picture chosen in this window, not yet copied into the persona's folder.
    const QString& chosen_portrait() const { return chosen_portrait_; }

  private:
    void close_window();

    std::shared_ptr<store::PersonaStore> personas_;
    const config::AppSettings& settings_;
    PersonasPage& page_;
    QPointer<QDialog> window_;
    config::Json stored_;
    QString chosen_portrait_;
    PictureFrame* portrait_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* address_as_ = nullptr;
    QLineEdit* pronouns_ = nullptr;
    QPlainTextEdit* appearance_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QCheckBox* default_box_ = nullptr;
};

}  // namespace quellor::ui
