#pragma once

#include <functional>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "store/trash.h"
#include "ui/shell/app_context.h"

class QDialog;
class QLabel;
class QVBoxLayout;

namespace quellor::ui {

class Navigator;
class WindowFrame;

// What the trash window reads and the lists it refreshes after a restore.
struct TrashContext {
    WindowFrame& frame;
    Navigator& navigator;
    const Stores& stores;
    // Redraws the Personas page if it has been built.
    std::function<void()> redraw_personas;
};

// The "Trash" tool window: deleted conversations, characters and personas with their kind,
// name and deletion time, each to restore or delete for good. Reading and changing the trash
// run on workers; the list is rebuilt from their answers. UI thread.
class TrashWindow : public QWidget {
    Q_OBJECT

  public:
    // Opens the window (or raises the one already open) and loads the list.
    static TrashWindow* open_trash(const TrashContext& context);

    TrashWindow(const TrashContext& context, QDialog* window);

    // Reads the trash again.
    void reload();
    void restore(const store::TrashItem& item);
    // Asks first; removes the item for good on yes.
    void delete_forever(const store::TrashItem& item);

    // The items shown, newest first; how many loads have finished (tests wait on it).
    const std::vector<store::TrashItem>& items() const { return items_; }
    int loads_finished() const { return loads_finished_; }

  private:
    void render();
    QWidget* build_row(QWidget* parent, const store::TrashItem& item);
    // Runs a change on a worker, then refreshes the lists that show the item and this window.
    void change(const store::TrashItem& item, bool restoring);

    TrashContext context_;
    QPointer<QDialog> window_;
    QLabel* summary_ = nullptr;
    QWidget* list_ = nullptr;
    std::vector<store::TrashItem> items_;
    int loads_finished_ = 0;
    int load_serial_ = 0;
};

}  // namespace quellor::ui
