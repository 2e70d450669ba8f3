#pragma once

#include <functional>

#include <QFrame>

#include "config/json_format.h"

namespace quellor::ui {

// One persona on the Personas page: avatar, name with the DEFAULT badge, labels, the cut text
// and the Edit / Duplicate / Set Default column. The actions are the page's. UI thread.
class PersonaCardWidget : public QFrame {
    Q_OBJECT

  public:
    struct Actions {
        std::function<void()> edit;
        std::function<void()> duplicate;
        std::function<void()> set_default;
    };

    PersonaCardWidget(QWidget* parent, const config::Json& persona, const QString& avatar_path,
                      bool is_default, Actions actions);
};

}  // namespace quellor::ui
