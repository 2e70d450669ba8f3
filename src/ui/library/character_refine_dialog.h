#pragma once

#include <QObject>
#include <QString>

class QDialog;
class QLabel;
class QPlainTextEdit;

namespace quellor::ui {

class CharacterAuthoring;
class RoundedButton;

// The "Refine {name}" window: one instruction, then the refinement. UI thread.
class CharacterRefiner : public QObject {
    Q_OBJECT

  public:
    CharacterRefiner(QDialog* window, CharacterAuthoring& authoring, const QString& character_id,
                     const QString& name);

    void apply_changes();

  private:
    QDialog* window_;
    CharacterAuthoring& authoring_;
    QString character_id_;
    QPlainTextEdit* instruction_ = nullptr;
    QLabel* status_ = nullptr;
    RoundedButton* apply_button_ = nullptr;
};

}  // namespace quellor::ui
