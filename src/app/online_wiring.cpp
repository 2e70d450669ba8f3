#include "app/quellor_app.h"

#include <utility>
#include <vector>

#include "chat/record_text.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "ui/library/characters_page.h"
#include "ui/online/account_dialog.h"
#include "ui/online/account_session.h"
#include "ui/online/discover_page.h"
#include "ui/online/publication_window.h"
#include "ui/online/review_booth.h"

namespace quellor::app {

void QuellorApp::_start_online_clients() {
    // The kept token arrives from the vault in start_with_stored_session.
    account_client = std::make_shared<online::AccountClient>();
    discover_store = std::make_shared<online::DiscoverStore>();
    account_session = new ui::AccountSession(*this, account_client, discover_store);
    discover_page = new ui::DiscoverPage(*this);
    review_booth = new ui::ReviewBooth(*this);
}

void QuellorApp::_start_account_check() {
    // The character pages' publishing panel opens the online features.
    characters_page->submit_for_publication = [this](const QString& id) {
        open_publication_application(id);
    };
    characters_page->preview_in_discover = [this](const QString& id) {
        preview_character_in_discover(id);
    };
    characters_page->before_delete = [this](const QString& id) -> ui::CharactersPage::UndoDelete {
        std::vector<online::DiscoverItem> removed =
            discover_store->remove_local_preview(id.toStdString());
        if (removed.empty()) {
            return {};
        }
        // Back as they were, or, for a character restored as a copy, a preview of the copy.
        return [store = discover_store, removed = std::move(removed),
                id = id.toStdString()](const config::Json& restored) {
            if (chat::field_or(restored, "id", "") == id) {
                store->restore_local_previews(removed);
            } else {
                store->add_local_preview(restored);
            }
        };
    };
    account_session->start_with_stored_session();
}

void QuellorApp::open_account_dialog(const QString& initial_mode) {
    ui::AccountDialog::open_account_dialog(*this, initial_mode);
}

void QuellorApp::_refresh_account_navigation_widgets(bool leave_review) {
    if (account_session != nullptr) {
        account_session->_refresh_account_navigation_widgets(leave_review);
    }
}

void QuellorApp::show_discover_page() {
    discover_page->show_discover_page();
}

void QuellorApp::show_discover_character(const QString& catalog_id) {
    discover_page->show_discover_character(catalog_id);
}

void QuellorApp::show_review_submissions_page() {
    review_booth->show_review_submissions_page();
}

void QuellorApp::open_publication_application(const QString& character_id) {
    ui::PublicationWindow::open_publication_application(*this, character_id);
}

void QuellorApp::preview_character_in_discover(const QString& character_id) {
    ui::PublicationWindow::preview_character_in_discover(*this, character_id);
}

}  // namespace quellor::app
