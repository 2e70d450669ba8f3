#pragma once

#include <QString>

class QDialog;

namespace quellor::ui {

class AccountSession;
struct OnlineContext;

// "Submit for Publication": the pre-checks, the window with the checklist, handle and rights
// confirmation, and the upload on a worker; also the local Discover preview of a character.
class PublicationWindow {
  public:
    // Runs the pre-checks and opens the window; none when a pre-check ended it.
    static QDialog* open_publication_application(const OnlineContext& context,
                                                 AccountSession& session,
                                                 const QString& character_id);
    static void preview_character_in_discover(const OnlineContext& context,
                                              const QString& character_id);
};

}  // namespace quellor::ui
