/*
 * Connects the online features to the rest of the application in two phases. The first builds the
 * account client and Discover store, then the session, page and booth that work with them. The
 * second attaches the character page's callbacks and starts the stored session. The constructor
 * builds the chat and character pages between the two, so the phases cannot be merged or swapped.
 * The remaining methods pass navigation requests on to these objects or to the dialog and
 * publication windows.
 */
#include "app/quellor_app.h"

#include <utility>
#include <vector>

#include "chat/record_text.h"
#include "online/account_client.h"
#include "online/discover_store.h"
#include "ui/chat/chat_page.h"
#include "ui/library/characters_page.h"
#include "ui/online/account_dialog.h"
#include "ui/online/account_session.h"
#include "ui/online/discover_page.h"
#include "ui/online/online_context.h"
#include "ui/online/publication_window.h"
#include "ui/online/review_booth.h"
#include "ui/shell/window_frame.h"

namespace quellor::app {

void QuellorApp::start_online_clients() {
    // The kept token arrives from the vault in start_with_stored_session.
    account_client_ = std::make_shared<online::AccountClient>();
    discover_store_ = std::make_shared<online::DiscoverStore>();
    // Built only after the client and the store, because the context takes both pointers and they
    // are null until then.
    const ui::OnlineContext context = online_context();
    account_session_ = new ui::AccountSession(this, context);
    discover_page_ = new ui::DiscoverPage(this, context, *account_session_);
    // The character and chat pages do not exist yet. This callback and the next look the page up
    // only when called, so neither may run before the constructor has built it.
    discover_page_->import_character_package = [this] {
        characters_page_->import_character_package_action();
    };
    discover_page_->new_group_tray = [this](QWidget* parent) {
        return chat_page_->_new_group_tray_host(parent);
    };
    review_booth_ = new ui::ReviewBooth(this, context, *account_session_);
    // The sidebar's account button and "Review" item follow the account.
    frame_->on_sidebar_built = [this] {
        account_session_->_refresh_account_navigation_widgets(false);
    };
}

void QuellorApp::start_account_check() {
    // The character pages' publishing panel opens the online features.
    characters_page_->submit_for_publication = [this](const QString& id) {
        open_publication_application(id);
    };
    characters_page_->preview_in_discover = [this](const QString& id) {
        preview_character_in_discover(id);
    };
    characters_page_->before_delete = [this](const QString& id) -> ui::CharactersPage::UndoDelete {
        std::vector<online::DiscoverItem> removed =
            discover_store_->remove_local_preview(id.toStdString());
        // No local preview was removed, so there is nothing for an undo to put back.
        if (removed.empty()) {
            return {};
        }
        // Back as they were, or, for a character restored as a copy, a preview of the copy.
        return [store = discover_store_, removed = std::move(removed),
                id = id.toStdString()](const config::Json& restored) {
            // If "a" was deleted and comes back as "a", its removed items return unchanged. If it
            // comes back as "b", the removed items would carry the old id, so "b" gets a new
            // preview.
            if (chat::field_or(restored, "id", "") == id) {
                store->restore_local_previews(removed);
            } else {
                store->add_local_preview(restored);
            }
        };
    };
    account_session_->start_with_stored_session();
}

ui::OnlineContext QuellorApp::online_context() {
    return {*frame_, *this, config_, account_client_, discover_store_, stores_.characters};
}

void QuellorApp::open_account_dialog(const QString& initial_mode) {
    ui::AccountDialog::open_account_dialog(*frame_, *this, *account_session_, initial_mode);
}

void QuellorApp::show_discover_page() {
    discover_page_->show_discover_page();
}

void QuellorApp::show_discover_character(const QString& catalog_id) {
    discover_page_->show_discover_character(catalog_id);
}

void QuellorApp::show_review_submissions_page() {
    review_booth_->show_review_submissions_page();
}

void QuellorApp::open_publication_application(const QString& character_id) {
    ui::PublicationWindow::open_publication_application(online_context(), *account_session_,
                                                        character_id);
}

void QuellorApp::preview_character_in_discover(const QString& character_id) {
    ui::PublicationWindow::preview_character_in_discover(online_context(), character_id);
}

}  // namespace quellor::app
