#pragma once

#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QTimer;

namespace quellor::ui {

class CharacterAuthoring;
class RoundedButton;

// The "Create Character" window: the brief form, the building state with its status
// animation and the failure line. Lives as a child of its window and dies with it. UI thread.
class CharacterCreator : public QObject {
    Q_OBJECT

  public:
    CharacterCreator(QDialog* window, CharacterAuthoring& authoring);

    QDialog* window() const { return window_; }
    bool building() const { return building_; }

    void choose_image();
    // "Create Character": validates, then starts the build.
    void start_build();
    void character_build_failed(const QString& message);
    // The build succeeded: leaves the building state and closes the window.
    void close_after_success();

  private:
    void update_status_animation();
    void set_building(bool building);

    QDialog* window_;
    CharacterAuthoring& authoring_;
    QLineEdit* name_ = nullptr;
    QComboBox* category_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QPlainTextEdit* scenarios_ = nullptr;
    QLabel* preview_ = nullptr;
    QLabel* file_line_ = nullptr;
    RoundedButton* image_button_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    RoundedButton* create_button_ = nullptr;
    QTimer* status_timer_ = nullptr;
    QElapsedTimer started_;
    QString avatar_path_;
    bool building_ = false;
};

}  // namespace quellor::ui
