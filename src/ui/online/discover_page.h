#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "config/json_format.h"
#include "ui/online/online_context.h"

class QComboBox;
class QGridLayout;
class QLineEdit;
class QWidget;

namespace quellor::ui {

class AccountSession;
class CharacterCard;
class GroupSelectionTray;
class RoundedButton;

// The Discover page (account bar, search, category, sort and the catalog grid), one catalog
// entry's page, and installing an entry as a local character. UI thread; every catalog fetch,
// portrait download and disk save runs on a worker, and the last request asked wins.
class DiscoverPage : public QObject {
    Q_OBJECT

  public:
    // Uses the context's frame, routes, Discover store and characters.
    DiscoverPage(QObject* parent, OnlineContext context, AccountSession& session);

    // Set by the wiring: the header's "Import Character Package", and the group selection tray
    // along the bottom of `parent` (none: the page offers no group selection).
    std::function<void()> import_character_package;
    std::function<GroupSelectionTray*(QWidget* parent)> new_group_tray;

    void show_discover_page();
    void show_discover_character(const QString& catalog_id);
    void install_discover_item(const config::Json& item);
    QWidget* _render_discover_account_bar(QWidget* parent);

    // The entries the grid shows now (tests and assistive text read them).
    const std::vector<config::Json>& shown_entries() const { return shown_; }
    // How many catalog renders have finished (tests wait on it).
    int renders_finished() const { return renders_finished_; }

  Q_SIGNALS:
    void catalog_rendered();
    void entry_rendered();
    void install_finished();

  private:
    void render_catalog();
    void show_catalog(int serial, std::vector<config::Json> entries,
                      std::optional<std::vector<QString>> categories);
    void render_card(QGridLayout* grid, const config::Json& entry, int row, int column);
    void fetch_missing_portraits();
    bool toggle_group(const config::Json& entry);
    void set_install_button_enabled(bool enabled);

    OnlineContext context_;
    AccountSession& session_;
    QPointer<QLineEdit> search_;
    QPointer<QComboBox> category_;
    QPointer<QComboBox> sort_;
    QPointer<QWidget> area_;
    QPointer<GroupSelectionTray> tray_;
    bool categories_filled_ = false;
    int serial_ = 0;
    int entry_serial_ = 0;
    bool fetching_ = false;
    bool fetch_again_ = false;
    int renders_finished_ = 0;
    std::vector<config::Json> shown_;
    // Portrait address -> cached file; filled off the UI loop.
    std::map<std::string, QString> cached_portraits_;
    // Addresses that could not be had since the page was last opened.
    std::set<std::string> failed_portraits_;
    bool portraits_fetching_ = false;
    // Local characters by id, with their portrait files, for the cards' "own copy" look.
    std::map<std::string, std::pair<config::Json, QString>> local_characters_;
    // Catalog ids whose install is running.
    std::set<std::string> installing_;
    // The entry page's "Add to Quellor", disabled while its install runs.
    QPointer<RoundedButton> install_button_;
};

}  // namespace quellor::ui
