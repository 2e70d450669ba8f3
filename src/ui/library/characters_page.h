#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "config/json_format.h"
#include "store/character_files.h"
#include "store/character_store.h"

class QLabel;
class QWidget;

namespace quellor::ui {

class CardGrid;
class CharacterCard;
class ChatPage;
class GroupSelectionTray;
class Navigator;
class WindowFrame;

// What the Characters section uses: the frame its pages are built in, the routes its buttons
// ask for, the character store and the chat page whose group selection its cards show.
struct CharactersPageContext {
    WindowFrame& frame;
    Navigator& navigator;
    std::shared_ptr<store::CharacterStore> characters;
    ChatPage& chat_page;
};

// The Characters section: the grid of local character cards, each character's detail page,
// and the duplicate, delete, export and import actions. Pages are rebuilt from the store each
// time they are shown; the store is read and packages are written off the UI loop, and the grid
// makes only the cards near the visible rows. The grid re-flows its columns when the window's
// width crosses a column step, moving the cards it has. UI thread.
class CharactersPage : public QObject {
    Q_OBJECT

  public:
    explicit CharactersPage(const CharactersPageContext& context);
    ~CharactersPage() override;

    void show_characters_page();
    // Shows the Characters page instead when the character is not found.
    void show_character_detail(const QString& character_id);
    void duplicate_character_action(const QString& character_id);
    void delete_character_from_detail(const QString& character_id);
    void export_character_action(
        const QString& character_id,
        store::CharacterFileFormat format = store::CharacterFileFormat::Package);
    void import_character_package_action();

    // Builds the card of a local character in `grid` (which places it).
    CharacterCard* _render_character_market_card(CardGrid* grid, const config::Json& character,
                                                 const QString& portrait_path,
                                                 GroupSelectionTray* group_tray);

    // Hooks of the publishing panel, filled by the online features; without one its button is
    // left out.
    std::function<void(const QString& character_id)> submit_for_publication;
    std::function<void(const QString& character_id)> preview_in_discover;
    // Run before a character is deleted (removes its local catalog preview when there is one).
    // What it returns runs with the character's record once Undo has brought it back.
    using UndoDelete = std::function<void(const config::Json& restored)>;
    std::function<UndoDelete(const QString& character_id)> before_delete;

    // ---- State, for the shell and tests
    // Whether the grid is still being read.
    bool loading() const { return loading_; }
    // The cards made now (those in and near view), in the store's order.
    QList<QPointer<CharacterCard>> cards() const;
    int column_count() const { return columns_; }
    QPointer<GroupSelectionTray> group_tray;
    // The character whose detail page is shown (empty elsewhere).
    QString detail_character_id() const { return detail_id_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Entry {
        config::Json character;
        QString portrait_path;
    };
    QWidget* open_host(const char* object_name);
    void show_list(std::vector<Entry> entries, int serial);
    void reflow();
    void sync_group_boxes();
    QWidget* build_empty_panel(QWidget* parent);
    bool group_selected(const std::string& character_id) const;
    // After an import: the "imported" box and the new character's page.
    void finish_import(const config::Json& record);
    // An import that repeats `existing`: open that one (dropping the repeat) or keep the repeat
    // as a copy named `copy_name`, as the user chooses.
    void resolve_repeated_import(const config::Json& imported, const config::Json& existing,
                                 const QString& copy_name);

    WindowFrame& frame_;
    Navigator& navigator_;
    std::shared_ptr<store::CharacterStore> characters_;
    ChatPage& chat_page_;
    QPointer<CardGrid> grid_;
    QPointer<QWidget> page_;
    QPointer<QWidget> watched_window_;
    int columns_ = 0;
    int serial_ = 0;
    bool loading_ = false;
    QString detail_id_;
};

}  // namespace quellor::ui
