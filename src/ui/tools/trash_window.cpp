/*
 * Lists deleted conversations, characters and personas, and lets the user restore them or delete
 * them for good. Store access runs on workers that hold their own copy of the store handles, while
 * the list and its widgets are touched only in the callbacks. A restore or delete does not edit
 * the list itself: it ends in reload(), which fetches the items again and has render() rebuild the
 * rows. A serial number, raised by each reload, lets an answer be dropped when a newer load has
 * begun.
 */
#include "ui/tools/trash_window.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/background_task.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace {

using store::TrashItem;

// The switch has no default, so a compiler can warn when a new kind is not handled. A value
// outside the three gives an empty text.
QString kind_text(TrashItem::Kind kind) {
    switch (kind) {
        case TrashItem::Kind::conversation:
            return QStringLiteral("Conversation");
        case TrashItem::Kind::character:
            return QStringLiteral("Character");
        case TrashItem::Kind::persona:
            return QStringLiteral("Persona");
    }
    return {};
}

// The stamp is read as ISO 8601, with or without milliseconds. Text that does not parse gives
// plain "Deleted", so a bad stamp does not hide the item.
QString deleted_text(const std::string& deleted_at) {
    const QDateTime at =
        QDateTime::fromString(QString::fromStdString(deleted_at), Qt::ISODateWithMs);
    if (!at.isValid()) {
        return QStringLiteral("Deleted");
    }
    // The time is converted to the user's zone before formatting: 22:30 UTC is shown as 00:30 of
    // the next day at UTC+2.
    return QStringLiteral("Deleted %1")
        .arg(QLocale().toString(at.toLocalTime(), QLocale::ShortFormat));
}

// The row, the question before deleting and the error message all use this name, so an item
// without one is called the same throughout.
QString shown_name(const TrashItem& item) {
    if (!item.name.empty()) {
        return QString::fromStdString(item.name);
    }
    return item.kind == TrashItem::Kind::conversation ? QStringLiteral("Untitled conversation")
                                                      : QStringLiteral("Unnamed");
}

}  // namespace

TrashWindow* TrashWindow::open_trash(const TrashContext& context) {
    if (QDialog* open = find_open_window(context.frame.window(), QStringLiteral("trash_window"))) {
        open->raise();
        open->activateWindow();
        // The window that was found is the outer dialog, so the content has to be looked up among
        // its children. The result can be null, and the caller then receives null.
        auto* shown = open->findChild<TrashWindow*>();
        if (shown != nullptr) {
            // The open list may be out of date, so showing it again also loads it again.
            shown->reload();
        }
        return shown;
    }
    QDialog* window = new_tool_window(context.frame, QStringLiteral("trash_window"),
                                      QStringLiteral("Trash"), {640, 560}, {520, 420});
    auto* content = new TrashWindow(context, window);
    window->show();
    return content;
}

TrashWindow::TrashWindow(const TrashContext& context, QDialog* window)
    : QWidget(window), context_(context), window_(window) {
    setObjectName(QStringLiteral("trash_content"));
    fill_window(window, this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 24);
    column->setSpacing(0);
    QLabel* title =
        label(this, QStringLiteral("Trash"), {{QStringLiteral("font"), ui_font(22, true)}});
    title->setObjectName(QStringLiteral("trash_title"));
    column->addWidget(title);
    column->addSpacing(5);
    // This text stays until the first load is answered; render() or the failure branch in reload()
    // then replaces it.
    summary_ = label(this, QStringLiteral("Loading\u2026"),
                     {{QStringLiteral("fg"), color("muted")},
                      {QStringLiteral("wraplength"), 560},
                      {QStringLiteral("anchor"), QStringLiteral("w")}});
    summary_->setObjectName(QStringLiteral("trash_summary"));
    column->addWidget(summary_);
    column->addSpacing(14);

    auto* scroll_host = new QWidget(this);
    auto* scroll_layout = new QVBoxLayout(scroll_host);
    scroll_layout->setContentsMargins(0, 0, 0, 0);
    QWidget* inner = make_scrollable_page(scroll_host);
    // The rows get a container of their own inside the page, so render() can clear them all
    // without removing the stretch that keeps them at the top.
    list_ = new QWidget(inner);
    list_->setObjectName(QStringLiteral("trash_list"));
    auto* list_column = new QVBoxLayout(list_);
    list_column->setContentsMargins(0, 0, 0, 0);
    list_column->setSpacing(6);
    // The cast is not checked: it relies on make_scrollable_page giving the inner widget a
    // QVBoxLayout.
    static_cast<QVBoxLayout*>(inner->layout())->addWidget(list_);
    static_cast<QVBoxLayout*>(inner->layout())->addStretch(1);
    column->addWidget(scroll_host, 1);
    // Loading starts last because its callback uses `summary_` and `list_`, which must exist by
    // then.
    reload();
}

void TrashWindow::reload() {
    // If a second load starts while the first is running, the serial goes from 1 to 2. The first
    // answer still carries 1 and is dropped, whichever of the two arrives first.
    const int serial = ++load_serial_;
    // The worker gets this copy and not `this`, so it reads no member of the window while the UI
    // thread may be changing or deleting it.
    const Stores stores = context_.stores;
    using Result = std::optional<std::vector<TrashItem>>;
    run_in_background<Result>(
        this,
        [stores]() -> Result {
            // An exception becomes an empty optional, which keeps "could not be read" apart from a
            // list that was read and has no items.
            try {
                return store::list_all_trash(*stores.conversations, *stores.characters,
                                             *stores.personas);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        [this, serial](Result items) {
            if (serial != load_serial_) {
                return;
            }
            // Only answers that were not superseded are counted, and failed loads count too.
            ++loads_finished_;
            if (!items) {
                // The order matters: render() sets the summary for an empty trash, so the failure
                // text has to be written after it or it would be lost.
                items_.clear();
                render();
                summary_->setText(QStringLiteral("The trash could not be read."));
                return;
            }
            items_ = std::move(*items);
            render();
        });
}

void TrashWindow::render() {
    // Rows are rebuilt from scratch each time. The layout of `list_` stays and takes the new rows.
    clear_children(list_);
    auto* column = static_cast<QVBoxLayout*>(list_->layout());
    // count() gives the bare number in the duration's own unit, and the texts below call it days,
    // so the constant has to be counted in days.
    const auto keep_days = store::TRASH_KEEP_TIME.count();
    summary_->setText(
        items_.empty()
            ? QStringLiteral("The trash is empty. Deleted conversations, characters and personas "
                             "stay here for %1 days.")
                  .arg(keep_days)
            : QStringLiteral("Deleted items stay here for %1 days, then are removed for good.")
                  .arg(keep_days));
    for (const TrashItem& item : items_) {
        column->addWidget(build_row(list_, item));
    }
}

QWidget* TrashWindow::build_row(QWidget* parent, const TrashItem& item) {
    auto* row = new QFrame(parent);
    row->setObjectName(QStringLiteral("trash_item"));
    // The rows share one object name for the style rule, so this property is what tells them
    // apart.
    row->setProperty("item_id", QString::fromStdString(item.id));
    // The rule is limited to the row's object name because the labels inside are QFrames too and
    // would otherwise get a border.
    row->setStyleSheet(QStringLiteral("QFrame#trash_item { background: %1; border: 1px solid %2; }")
                           .arg(color("panel").name(), color("border").name()));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 10, 10);
    layout->setSpacing(10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    const QString name = shown_name(item);
    QLabel* name_label = label(row, name,
                               {{QStringLiteral("font"), ui_font(11, true)},
                                {QStringLiteral("anchor"), QStringLiteral("w")}});
    name_label->setObjectName(QStringLiteral("trash_item_name"));
    make_selectable(name_label);
    texts->addWidget(name_label);
    const QString meta =
        kind_text(item.kind) + QStringLiteral("  \u00b7  ") + deleted_text(item.deleted_at);
    QLabel* meta_label = label(row, meta,
                               {{QStringLiteral("font"), ui_font(9)},
                                {QStringLiteral("fg"), color("muted")},
                                {QStringLiteral("anchor"), QStringLiteral("w")}});
    meta_label->setObjectName(QStringLiteral("trash_item_meta"));
    texts->addWidget(meta_label);
    layout->addLayout(texts, 1);
    row->setAccessibleName(name + QStringLiteral(", ") + meta);

    // Both handlers hold a copy of the item, since `items_` is replaced by each successful load
    // and a reference into it would dangle.
    RoundedButton* restore_button =
        button(row, QStringLiteral("Restore"), [this, item] { restore(item); }, true,
               {{QStringLiteral("padx"), 12}, {QStringLiteral("pady"), 5}});
    restore_button->setObjectName(QStringLiteral("trash_restore_button"));
    // The visible text is the same in each row, so the accessible name adds the item's name to let
    // a screen reader user tell the buttons apart.
    restore_button->setAccessibleName(QStringLiteral("Restore ") + name);
    RoundedButton* delete_button =
        button(row, QStringLiteral("Delete Forever"), [this, item] { delete_forever(item); }, false,
               {{QStringLiteral("bg"), color("panel2")},
                {QStringLiteral("activebackground"), color("danger")},
                {QStringLiteral("activeforeground"), color("white")},
                {QStringLiteral("padx"), 12},
                {QStringLiteral("pady"), 5}});
    delete_button->setObjectName(QStringLiteral("trash_delete_button"));
    delete_button->setAccessibleName(QStringLiteral("Delete ") + name + QStringLiteral(" forever"));
    layout->addWidget(restore_button, 0, Qt::AlignVCenter);
    layout->addWidget(delete_button, 0, Qt::AlignVCenter);
    return row;
}

void TrashWindow::restore(const TrashItem& item) {
    change(item, true);
}

void TrashWindow::delete_forever(const TrashItem& item) {
    // Only a permanent delete asks first. Any answer but yes leaves before a task is started.
    if (!dialogs::ask_yes_no(
            window_, QStringLiteral("Delete forever"),
            QStringLiteral("Delete \u201c%1\u201d forever?\n\nThis cannot be undone.")
                .arg(shown_name(item)))) {
        return;
    }
    change(item, false);
}

void TrashWindow::change(const TrashItem& item, bool restoring) {
    const Stores stores = context_.stores;
    run_in_background<bool>(
        this,
        [stores, item, restoring]() -> bool {
            // A refusal by the store and an exception both end as false, so the user sees the same
            // message for either.
            try {
                return restoring ? store::restore_trash_item(item, *stores.conversations,
                                                             *stores.characters, *stores.personas)
                                 : store::delete_trash_item(item, *stores.conversations,
                                                            *stores.characters, *stores.personas);
            } catch (const std::exception&) {
                return false;
            }
        },
        [this, restoring, name = shown_name(item)](bool done) {
            if (!done) {
                dialogs::show_error(window_,
                                    restoring ? QStringLiteral("Could not restore")
                                              : QStringLiteral("Could not delete"),
                                    QStringLiteral("\u201c%1\u201d could not be %2. It may have "
                                                   "been changed meanwhile.")
                                        .arg(name, restoring ? QStringLiteral("restored")
                                                             : QStringLiteral("deleted")));
            }
            // This runs after a failed restore as well, so the views outside this window are
            // refreshed whatever the outcome.
            if (restoring) {
                context_.navigator.refresh_conversation_list();
                // The callback is optional and is called only when it was supplied.
                if (context_.redraw_personas) {
                    context_.redraw_personas();
                }
            }
            // The list is loaded again on failure too: if the item was changed elsewhere, the
            // fresh list shows its present state.
            reload();
        });
}

}  // namespace quellor::ui
