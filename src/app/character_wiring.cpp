// The Characters section: the pages own their state; the controller only routes to them.
#include "app/quellor_app.h"
#include "ui/library/characters_page.h"

namespace quellor::app {

void QuellorApp::show_characters_page() {
    characters_page_->show_characters_page();
}

void QuellorApp::show_character_detail(const QString& character_id) {
    characters_page_->show_character_detail(character_id);
}

}  // namespace quellor::app
