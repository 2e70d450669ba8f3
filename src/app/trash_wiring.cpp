#include "app/quellor_app.h"

#include "store/trash.h"
#include "ui/library/personas_page.h"
#include "ui/tools/trash_window.h"
#include "ui/widgets/background_task.h"

namespace quellor::app {

void QuellorApp::open_trash() {
    // The Personas page is built when first shown; a restore before that has nothing to redraw.
    const auto redraw_personas = [this] {
        if (personas_page_ != nullptr) {
            personas_page_->redraw();
        }
    };
    ui::TrashWindow::open_trash({*frame_, *this, stores_, redraw_personas});
}

void QuellorApp::start_trash_purge() {
    // The worker keeps the stores it reads alive; nothing comes back to the window.
    auto conversations = stores_.conversations;
    auto characters = stores_.characters;
    auto personas = stores_.personas;
    ui::run_in_background<std::size_t>(
        this,
        [conversations, characters, personas]() -> std::size_t {
            try {
                return store::purge_expired_trash(*conversations, *characters, *personas);
            } catch (const std::exception&) {
                return 0;  // tried again at the next start
            }
        },
        [](std::size_t) {});
}

}  // namespace quellor::app
