/*
 * Builds the personas page on the first request and shows that same page on later ones.
 */
#include <QWidget>

#include "app/quellor_app.h"
#include "ui/library/personas_page.h"

namespace quellor::app {

void QuellorApp::show_personas_page() {
    if (personas_page_ == nullptr) {
        personas_page_ = new ui::PersonasPage(this, *frame_, stores_.personas, config_);
    }
    personas_page_->show_personas_page();
}

}  // namespace quellor::app
