#pragma once

#include <QString>

class QDialog;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

// "Submit for Publication": the pre-checks, the window with the checklist, handle and rights
// confirmation, and the upload on a worker; also the local Discover preview of a character.
class PublicationWindow {
  public:
    // Runs the pre-checks and opens the window; none when a pre-check ended it.
    static QDialog* open_publication_application(app::QuellorApp& app, const QString& character_id);
    static void preview_character_in_discover(app::QuellorApp& app, const QString& character_id);
};

}  // namespace quellor::ui
