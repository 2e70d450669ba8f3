#include "app/quellor_app.h"

#include "store/trash.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/trash_window.h"

namespace quellor::app {

void QuellorApp::open_trash() {
    ui::TrashWindow::open_trash(*this);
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
