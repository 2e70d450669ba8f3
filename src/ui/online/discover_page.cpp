/*
 * Builds the Discover screens: a catalog grid with search, category and sort filters, and a page
 * for a single entry with its install button. show_discover_page() lays out the widgets and calls
 * render_catalog(), which gathers data in a background task and hands it to show_catalog(); that
 * draws the cards and starts fetch_missing_portraits(), which redraws once pictures arrive.
 * Answers can come back after the user has moved on, so serial_ and entry_serial_ mark the newest
 * request and older answers are not drawn. fetching_, portraits_fetching_ and installing_ keep one
 * catalog fetch, one portrait fetch and one install per entry running at a time.
 */
#include "ui/online/discover_page.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>

#include "config/clock.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "online/discover_install.h"
#include "online/discover_store.h"
#include "online/portrait_cache.h"
#include "store/character_store.h"
#include "ui/widgets/background_task.h"
#include "ui/library/character_card.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/dialogs.h"
#include "ui/chat/group_selection_tray.h"
#include "ui/online/account_session.h"
#include "ui/online/online_widgets.h"
#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

namespace fs = std::filesystem;
using online_ui::text_of;

namespace {

// These texts are both what the sort box shows and what render_catalog() passes to filtered() as
// the sort argument, so rewording one changes the request too. The first is what a fresh page
// starts with, and it matches the fallback used when there is no sort box.
const QStringList kSortModes{QStringLiteral("Trending"), QStringLiteral("Featured"),
                             QStringLiteral("Top Rated"), QStringLiteral("Most Installed"),
                             QStringLiteral("New")};

// Carries one catalog run from the background task to the UI callback.
struct CatalogResult {
    std::vector<config::Json> entries;
    // Empty when the run was not asked for categories or failed before listing them;
    // show_catalog() then leaves the category box as it is.
    std::optional<std::vector<QString>> categories;
    // Installed characters by id, each with the path of its avatar, so that render_card() can
    // match an entry to the user's copy without touching the store.
    std::map<std::string, std::pair<config::Json, QString>> locals;
    std::map<std::string, QString> cached;  // portraits already on disk
};

// Carries the lookups for the entry page. An empty entry means it was not found or a step threw,
// and sends the user back to the catalog; an empty own_copy selects the install button.
struct EntryResult {
    std::optional<config::Json> entry;
    std::optional<fs::path> portrait;
    std::optional<config::Json> own_copy;
};

// Outcome of an install. When saved is empty, error tells the two failures apart: with text, an
// exception was caught; without text, no character definition could be had.
struct InstallResult {
    bool ignored = false;
    std::optional<config::Json> saved;
    QString error;
    std::string catalog_id;
    // True when the entry came from the service and not from a local preview; such installs are
    // reported with record_install().
    bool remote = false;
};

// Reads a number leniently: a non-object, a missing key or a value of another type gives 0, so an
// incomplete catalog entry can still be drawn.
double number_of(const config::Json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Formats the stats with English digit grouping whatever the system locale is. A rating_average of
// 4.26 shows as 4.3 and 12345 installs as 12,345; an entry without stats shows 0.0 and zeros.
QString stats_line(const config::Json& entry) {
    // For a non-object entry the lookup is replaced by end(), so the next line falls back to an
    // empty object and number_of() yields 0 for each figure.
    const auto found = entry.is_object() ? entry.find("stats") : entry.end();
    const config::Json stats = found != entry.end() ? *found : config::Json::object();
    const QLocale english(QLocale::English);
    return QStringLiteral(
               "Rating: %1  \u00b7  Ratings: %2  \u00b7  Installs: %3  \u00b7  Favorites: %4")
        .arg(QString::number(number_of(stats, "rating_average"), 'f', 1),
             english.toString(static_cast<qlonglong>(number_of(stats, "rating_count"))),
             english.toString(static_cast<qlonglong>(number_of(stats, "installs"))),
             english.toString(static_cast<qlonglong>(number_of(stats, "favorites"))));
}

QLabel* heading(QWidget* parent, const QString& text, int points, const QString& name) {
    QLabel* shown = label(parent, text, {{QStringLiteral("font"), ui_font(points, true)}});
    shown->setObjectName(name);
    shown->setWordWrap(true);
    return shown;
}

QFrame* badge(QWidget* parent, const QString& text, const QString& name, int mx, int my,
              int points) {
    QFrame* frame = online_ui::box(parent, name, mx, my, "accent_soft", "accent_soft");
    frame->layout()->addWidget(label(frame, text,
                                     {{QStringLiteral("fg"), color("accent")},
                                      {QStringLiteral("font"), ui_font(points, true)}}));
    // Maximum width keeps the badge as narrow as its text; otherwise the column layout would
    // stretch the coloured box across the page.
    frame->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return frame;
}

// The "no entries" box, shown for an empty catalog and for a search that leaves nothing.
QFrame* empty_box(QWidget* parent) {
    QFrame* frame = online_ui::box(parent, QStringLiteral("discover_empty"), 22, 22);
    frame->layout()->addWidget(heading(frame, QStringLiteral("No Discover characters available."),
                                       15, QStringLiteral("discover_empty_title")));
    // The cast relies on online_ui::box() giving the frame a QVBoxLayout. If that helper switched
    // to another layout type, this call would be undefined behaviour.
    static_cast<QVBoxLayout*>(frame->layout())->addSpacing(6);
    frame->layout()->addWidget(online_ui::muted_text(
        frame,
        QStringLiteral("The live catalog could not be loaded and there is no cached copy yet. "
                       "Your local characters and chats still work normally."),
        760, QStringLiteral("discover_empty_text")));
    return frame;
}

}  // namespace

// The context is taken over by value, but the session is held by reference and so has to outlive
// this page object.
DiscoverPage::DiscoverPage(QObject* parent, OnlineContext context, AccountSession& session)
    : QObject(parent), context_(std::move(context)), session_(session) {}

// Picks one of four bars from the session state: account details, a failed check with Retry, a
// check in progress, or the two buttons for a user without a token. The bar is a snapshot; it
// changes when show_discover_page() builds a new one.
QWidget* DiscoverPage::_render_discover_account_bar(QWidget* parent) {
    QFrame* bar = online_ui::box(parent, QStringLiteral("discover_account_bar"), 14, 9);
    // box() already installed a layout, and a widget accepts just one. Without this delete Qt
    // would refuse the row layout below and the bar's contents would not be arranged.
    delete bar->layout();
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(0);
    AccountSession& session = session_;
    const QVariantMap small{{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), 4}};
    // Order matters here: a known account wins over a held token, and a token without a known
    // account means the check is pending or has failed.
    if (session.account_known()) {
        QLabel* caption = label(
            bar, session.account_caption().toUpper(),
            {{QStringLiteral("fg"), color("accent")}, {QStringLiteral("font"), ui_font(8, true)}});
        caption->setObjectName(QStringLiteral("discover_account_caption"));
        row->addWidget(caption);
        row->addSpacing(10);
        QLabel* email = label(bar, session.account_email());
        email->setObjectName(QStringLiteral("discover_account_email"));
        row->addWidget(email);
        row->addSpacing(10);
        row->addStretch(1);
        RoundedButton* account = button(
            bar, QStringLiteral("Account"), [this] { context_.navigator.open_account_dialog(); },
            false, small);
        account->setObjectName(QStringLiteral("discover_account_button"));
        row->addWidget(account);
    } else if (session.token_held()) {
        if (session.check_failed()) {
            // The last check could not reach the service: offer a retry instead of checking
            // again on every render.
            QLabel* note = label(bar,
                                 QStringLiteral("Could not check your account. Local features "
                                                "still work."),
                                 {{QStringLiteral("fg"), color("muted")}});
            note->setObjectName(QStringLiteral("discover_account_status"));
            row->addWidget(note);
            row->addStretch(1);
            RoundedButton* retry = button(
                bar, QStringLiteral("Retry"),
                [this] {
                    // The rebuilt bar chooses its branch from check_failed(), so the failure is
                    // forgotten before show_discover_page() runs; the new bar can then show
                    // progress instead of Retry.
                    session_.forget_failed_check();
                    session_._refresh_account_background(true);
                    show_discover_page();
                },
                false, small);
            retry->setObjectName(QStringLiteral("discover_account_retry"));
            row->addWidget(retry);
        } else {
            QLabel* note = label(bar, QStringLiteral("Checking account..."),
                                 {{QStringLiteral("fg"), color("muted")}});
            note->setObjectName(QStringLiteral("discover_account_status"));
            row->addWidget(note);
            row->addStretch(1);
            // Rendering the bar is what starts the account check. This is reached only while no
            // failure is recorded, which keeps an unreachable service from being asked again with
            // each render.
            session._refresh_account_background(true);
        }
    } else {
        row->addStretch(1);
        RoundedButton* create =
            button(bar, QStringLiteral("Create Account"),
                   [this] { context_.navigator.open_account_dialog(QStringLiteral("register")); },
                   false, {{QStringLiteral("pady"), 4}});
        create->setObjectName(QStringLiteral("discover_create_account"));
        RoundedButton* sign_in = button(
            bar, QStringLiteral("Sign In"), [this] { context_.navigator.open_account_dialog(); },
            false, small);
        sign_in->setObjectName(QStringLiteral("discover_sign_in"));
        row->addWidget(create);
        row->addSpacing(7);
        row->addWidget(sign_in);
    }
    return bar;
}

// Builds the page from scratch on each visit and points search_, category_, sort_, area_ and tray_
// at the new widgets. The catalog area stays empty until the background run started at the end
// delivers its entries.
void DiscoverPage::show_discover_page() {
    QWidget* host = context_.frame.prepare_app_page(QStringLiteral("Discover"));
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("discover_page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: the title with the package import at its right, then the introduction.
    auto* header = new QWidget(page);
    auto* header_column = new QVBoxLayout(header);
    header_column->setContentsMargins(28, 24, 28, 8);
    header_column->setSpacing(4);
    auto* title_row = new QHBoxLayout();
    title_row->addWidget(
        heading(header, QStringLiteral("Discover"), 22, QStringLiteral("page_title")), 1);
    RoundedButton* import_button =
        button(header, QStringLiteral("Import Character Package"),
               [this] {
                   // The hook is tested when the button is clicked, not when the page is built, so
                   // it may be set later; without it the click does nothing.
                   if (import_character_package) {
                       import_character_package();
                   }
               },
               false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), 5}});
    import_button->setObjectName(QStringLiteral("discover_import_button"));
    title_row->addWidget(import_button, 0, Qt::AlignTop);
    header_column->addLayout(title_row);
    QLabel* subtitle = online_ui::muted_text(
        header,
        QStringLiteral("Browse the live Quellor catalog. Installed characters become local "
                       "copies, so they remain available even when you are offline."),
        760, QStringLiteral("discover_subtitle"));
    // The page host does not pass the wrapped height up, so keep room for every line.
    subtitle->setMinimumHeight(subtitle->heightForWidth(760));
    header_column->addWidget(subtitle);
    header_column->addWidget(
        badge(header, QStringLiteral("LIVE DISCOVER"), QStringLiteral("discover_badge"), 8, 3, 8));
    column->addWidget(header);

    // Account bar.
    auto* bar_host = new QWidget(page);
    auto* bar_layout = new QVBoxLayout(bar_host);
    bar_layout->setContentsMargins(28, 0, 28, 10);
    bar_layout->addWidget(_render_discover_account_bar(bar_host));
    column->addWidget(bar_host);

    // Filters.
    auto* filters = new QWidget(page);
    auto* filter_row = new QHBoxLayout(filters);
    filter_row->setContentsMargins(28, 8, 28, 10);
    filter_row->setSpacing(8);
    search_ = online_ui::entry(filters, QStringLiteral("discover_search"), 7);
    search_->setAccessibleName(QStringLiteral("Search Discover"));
    search_->setPlaceholderText(QStringLiteral("Search"));
    category_ = new QComboBox(filters);
    category_->setObjectName(QStringLiteral("discover_category"));
    category_->setAccessibleName(QStringLiteral("Category"));
    // The box starts with just this item; the real category names are added by show_catalog() once
    // the first fetch has listed them.
    category_->addItem(QStringLiteral("All"));
    category_->setMinimumContentsLength(18);
    sort_ = new QComboBox(filters);
    sort_->setObjectName(QStringLiteral("discover_sort"));
    sort_->setAccessibleName(QStringLiteral("Sort"));
    sort_->addItems(kSortModes);
    sort_->setMinimumContentsLength(16);
    filter_row->addWidget(search_, 1);
    filter_row->addWidget(category_);
    filter_row->addWidget(sort_);
    column->addWidget(filters);
    // The new category box holds nothing but All, so the next fetch has to list the categories
    // again even if an earlier visit already did.
    categories_filled_ = false;
    // Portraits that could not be had are tried again each time the page is opened.
    failed_portraits_.clear();

    auto* area = new QWidget(page);
    area->setObjectName(QStringLiteral("discover_catalog_area"));
    column->addWidget(area, 1);
    area_ = area;
    // The tray is optional. Without a factory tray_ is null, render_card() offers no group toggle
    // and toggle_group() does nothing.
    tray_ = new_group_tray ? new_group_tray(page) : nullptr;
    host->layout()->addWidget(page);

    // The signals are connected after the boxes have been filled, so adding the initial items does
    // not start fetches; the single render_catalog() call at the end does that.
    connect(search_, &QLineEdit::textChanged, this, [this] { render_catalog(); });
    connect(category_, &QComboBox::currentIndexChanged, this, [this] {
        // Ignores index changes while the box is still being filled, since those do not come from
        // a choice the user made.
        if (categories_filled_) {
            render_catalog();
        }
    });
    connect(sort_, &QComboBox::currentIndexChanged, this, [this] { render_catalog(); });
    context_.frame.record_navigation(QStringLiteral("show_discover_page"));
    render_catalog();
}

// Starts a background run for the current filters. While one is already running it just notes that
// another is needed, so fast typing leads to at most one follow-up run, which reads the filters as
// they are by then.
void DiscoverPage::render_catalog() {
    if (!area_) {
        return;
    }
    // The number goes up even when the call returns early below. That marks the run in progress as
    // outdated, and show_catalog() will not draw its entries.
    const int serial = ++serial_;
    if (fetching_) {
        fetch_again_ = true;
        return;
    }
    fetching_ = true;
    // The stores and the filter texts are copied into locals here because the task runs off the UI
    // thread, where widgets must not be read.
    auto discover = context_.discover;
    auto characters = context_.characters;
    const std::string search = search_ ? search_->text().toStdString() : std::string();
    const std::string category =
        category_ ? category_->currentText().toStdString() : std::string("All");
    const std::string sort = sort_ ? sort_->currentText().toStdString() : std::string("Trending");
    const bool need_categories = !categories_filled_;
    run_in_background<CatalogResult>(
        this,
        [discover, characters, search, category, sort, need_categories] {
            CatalogResult result;
            try {
                if (need_categories) {
                    // The set removes duplicates and sorts the names, so ten entries in two
                    // categories give two items in a stable order. Entries without a category
                    // count as Other.
                    std::set<QString> names;
                    for (const config::Json& item : discover->list_items()) {
                        names.insert(text_of(item, "category", QStringLiteral("Other")));
                    }
                    result.categories.emplace(names.begin(), names.end());
                }
                result.entries = discover->filtered(search, category, sort);
                for (const config::Json& character : characters->list_characters()) {
                    result.locals[online::item_text(character, "id")] = {
                        character, qs_path(characters->avatar_path(character))};
                }
                // This only looks at portraits already on disk and downloads nothing, so the grid
                // can appear quickly; fetch_missing_portraits() gets the rest after drawing.
                const fs::path folder = config::data_locations().DISCOVER_PORTRAIT_CACHE_DIR;
                for (const config::Json& entry : result.entries) {
                    const std::string url = online::item_text(entry, "portrait_url");
                    if (url.empty()) {
                        continue;
                    }
                    const fs::path file = folder / online::portrait_cache_file_name(url);
                    std::error_code ec;
                    // An empty file does not count as a portrait. file_size() reports an error by
                    // returning the largest possible value, which would pass the test against 0,
                    // so ec is checked last.
                    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) {
                        result.cached[url] = qs_path(file);
                    }
                }
            } catch (const std::exception&) {
                // The catalog never fails to render: nothing to show.
            }
            return result;
        },
        [this, serial](CatalogResult result) {
            // Cleared before show_catalog() so that the run counts as finished, and so that the
            // follow-up call below is not turned away by the fetching_ test.
            fetching_ = false;
            // Replaced as a whole, so characters deleted since the last run no longer count as
            // installed. The portrait paths below are merged instead, which keeps those downloaded
            // earlier.
            local_characters_ = std::move(result.locals);
            for (auto& [url, path] : result.cached) {
                cached_portraits_[url] = path;
            }
            show_catalog(serial, std::move(result.entries), std::move(result.categories));
            if (fetch_again_) {
                fetch_again_ = false;
                // render_catalog() raises the number again, so lowering it first lets the
                // follow-up run keep the newest number already given out. If run 1 was overtaken
                // by two calls, serial_ is 3; it drops to 2 here and the new run gets 3.
                --serial_;
                render_catalog();
            }
        });
}

// Draws the entries if serial is still the newest. It is also called by fetch_missing_portraits()
// with the current number and no categories, to redraw the same entries with more pictures.
void DiscoverPage::show_catalog(int serial, std::vector<config::Json> entries,
                                std::optional<std::vector<QString>> categories) {
    if (!area_) {
        return;
    }
    // Done before the serial test because the category list does not depend on the filters: even
    // an outdated run can fill the box, and the follow-up run then need not list it again.
    if (categories && category_ && !categories_filled_) {
        for (const QString& name : *categories) {
            category_->addItem(name);
        }
        // Set after the items are in, so the index handler ignores any change caused by adding
        // them.
        categories_filled_ = true;
    }
    if (serial != serial_) {
        return;  // a newer request is on its way
    }
    // Kept after drawing because fetch_missing_portraits() reads it to learn which portraits are
    // wanted and to redraw the same cards later.
    shown_ = std::move(entries);
    clear_children(area_);
    QWidget* inner = make_scrollable_page(area_);
    if (shown_.empty()) {
        auto* holder = new QWidget(inner);
        auto* holder_layout = new QVBoxLayout(holder);
        holder_layout->setContentsMargins(28, 16, 28, 16);
        holder_layout->addWidget(empty_box(holder));
        inner->layout()->addWidget(holder);
    } else {
        auto* grid_host = new QWidget(inner);
        grid_host->setObjectName(QStringLiteral("discover_grid"));
        auto* grid = new QGridLayout(grid_host);
        grid->setContentsMargins(22, 4, 22, 28);
        // At least one column, since the count is used as a divisor below. With 3 columns, entry 4
        // lands in row 1, column 1, both counted from 0.
        const int columns = std::max(1, _market_card_column_count(area_));
        _market_card_prepare_grid(grid, columns);
        for (std::size_t i = 0; i < shown_.size(); ++i) {
            render_card(grid, shown_[i], static_cast<int>(i) / columns,
                        static_cast<int>(i) % columns);
        }
        inner->layout()->addWidget(grid_host);
        fetch_missing_portraits();
    }
    // Counted and announced for an empty catalog too, but not for outdated answers or when there
    // is no area to draw in, as those returned earlier.
    ++renders_finished_;
    Q_EMIT catalog_rendered();
}

// Downloads the portraits that the shown entries still lack. Each address tried ends up in
// cached_portraits_ or failed_portraits_, and both are skipped here, so the repeated calls from
// the callback come to an end once nothing new is shown.
void DiscoverPage::fetch_missing_portraits() {
    // One fetch at a time; the one running asks again for what is shown when it ends.
    if (portraits_fetching_) {
        return;
    }
    std::vector<std::string> missing;
    for (const config::Json& entry : shown_) {
        const std::string url = online::item_text(entry, "portrait_url");
        if (!url.empty() && !cached_portraits_.contains(url) && !failed_portraits_.contains(url)) {
            missing.push_back(url);
        }
    }
    if (missing.empty()) {
        return;
    }
    portraits_fetching_ = true;
    using Found = std::vector<std::pair<std::string, QString>>;
    run_in_background<Found>(
        this,
        [missing] {
            Found found;
            for (const std::string& url : missing) {
                found.emplace_back(url, qs_path(online::_discover_portrait_path(url)));
            }
            return found;
        },
        [this](Found found) {
            // Cleared first, because both branches below lead back into this method and would
            // otherwise be turned away at its start.
            portraits_fetching_ = false;
            std::set<std::string> arrived;
            for (auto& [url, path] : found) {
                if (path.isEmpty()) {
                    failed_portraits_.insert(url);  // initials stay until the page is opened again
                } else {
                    cached_portraits_[url] = path;
                    arrived.insert(url);
                }
            }
            // Redrawing is worthwhile only if a picture that arrived belongs to an entry on
            // screen; the filters may have changed while the download ran.
            const bool shown_now =
                std::any_of(shown_.begin(), shown_.end(), [&arrived](const config::Json& entry) {
                    return arrived.contains(online::item_text(entry, "portrait_url"));
                });
            // Redraw what is shown now with its pictures (which also asks for the rest), unless
            // a newer catalog is on its way and will use them anyway.
            if (shown_now && !fetching_ && area_) {
                // Passing serial_ itself makes the answer count as current, and the empty
                // categories leave the category box untouched.
                show_catalog(serial_, std::vector<config::Json>(shown_), std::nullopt);
            } else {
                // Entries drawn during the download found portraits_fetching_ set and got no fetch
                // of their own, so they are looked at again here.
                fetch_missing_portraits();
            }
        });
}

// Combines the catalog entry with what is known locally: a portrait on disk, the user's installed
// copy and whether the entry is in the group tray. It reads that state anew each time, so a redraw
// keeps the ticks.
void DiscoverPage::render_card(QGridLayout* grid, const config::Json& entry, int row, int column) {
    const QString catalog_id = text_of(entry, "catalog_id");
    DiscoverCardInput input;
    input.item = entry;
    const std::string url = online::item_text(entry, "portrait_url");
    if (const auto cached = cached_portraits_.find(url); cached != cached_portraits_.end()) {
        input.cached_portrait_path = cached->second;
    }
    const std::string character_id = online::item_text(entry, "character_id");
    if (const auto local = local_characters_.find(character_id); local != local_characters_.end()) {
        input.local_character = local->second.first;
        input.local_portrait_path = local->second.second;
    }
    // toggle_group() builds its key in the same way; the two must stay alike or the card would not
    // show the entry's state in the tray.
    const std::string key = chat::GroupChat::_group_key("discover", catalog_id.toStdString());
    input.group_checked = tray_ && tray_->selected(key);
    if (tray_ && !catalog_id.isEmpty()) {
        // The entry is captured by value because shown_ may be replaced before the user clicks.
        input.group_toggle = [this, entry] { return toggle_group(entry); };
    }
    input.open = [this, catalog_id] { show_discover_character(catalog_id); };
    CharacterCard* card = _render_discover_market_card(grid, input, row, column);
    // toggle_group() finds the card again through this object name and the catalog_id property, so
    // both are needed for the tick to appear.
    card->setObjectName(QStringLiteral("discover_card"));
    card->setProperty("catalog_id", catalog_id);
}

// Removes a selected entry at once, or starts fetching one that is to be added. It returns false
// in either case: after a removal that is the final state, and for an addition the callback sets
// the real state on the card later.
bool DiscoverPage::toggle_group(const config::Json& entry) {
    const std::string catalog_id = online::item_text(entry, "catalog_id");
    const std::string key = chat::GroupChat::_group_key("discover", catalog_id);
    if (!tray_) {
        return false;
    }
    if (tray_->selected(key)) {
        tray_->remove(key);
        return false;
    }
    // Adding needs the full definition and the portrait: both are fetched off the UI loop,
    // then the box is ticked when the entry joined.
    auto discover = context_.discover;
    struct Fetched {
        std::optional<config::Json> entry;
        std::optional<fs::path> portrait;
    };
    run_in_background<Fetched>(
        this,
        [discover, catalog_id] {
            Fetched fetched;
            try {
                fetched.entry = discover->get_item(catalog_id);
                if (fetched.entry) {
                    fetched.portrait = online::_discover_portrait_path(
                        online::item_text(*fetched.entry, "portrait_url"));
                }
            } catch (const std::exception&) {
                // If the portrait step throws, the entry is dropped as well, so the tray is not
                // given a half-fetched one.
                fetched.entry.reset();
            }
            return fetched;
        },
        [this, catalog_id](Fetched fetched) {
            // The tray can be gone by the time the fetch ends, so it is tested again and not
            // assumed from the check above.
            if (!tray_) {
                return;
            }
            // Both lookups return what the task has already fetched. They refer to the callback's
            // own fetched object, so they are valid only during this call and must not be stored.
            const bool checked = tray_->toggle_discover(
                catalog_id, [&fetched](const std::string&) { return fetched.entry; },
                [&fetched](const std::string&) { return fetched.portrait; });
            // The grid may have been drawn again meanwhile (portraits arriving): the card that
            // shows the entry now is the one to tick.
            if (QWidget* host = context_.frame.page_host()) {
                const QString id = QString::fromStdString(catalog_id);
                for (auto* shown :
                     host->findChildren<CharacterCard*>(QStringLiteral("discover_card"))) {
                    if (shown->property("catalog_id").toString() == id) {
                        shown->set_group_checked(checked);
                    }
                }
            }
        });
    return false;
}

// Shows a page with a Back button and a loading note right away, then fills it when the background
// lookup returns. If the entry cannot be had, the catalog page is shown instead.
void DiscoverPage::show_discover_character(const QString& catalog_id) {
    QWidget* host = context_.frame.prepare_app_page(QStringLiteral("Discover"));
    context_.frame.record_navigation(QStringLiteral("show_discover_character"), {catalog_id});
    auto* page = new QWidget(host);
    page->setObjectName(QStringLiteral("discover_entry_page"));
    host->layout()->addWidget(page);
    QWidget* inner = make_scrollable_page(page);
    auto* body = new QWidget(inner);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(28, 22, 28, 28);
    column->setSpacing(0);
    inner->layout()->addWidget(body);
    RoundedButton* back =
        button(body, QStringLiteral("\u2190 Back to Discover"), [this] { show_discover_page(); },
               false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("pady"), 5}});
    back->setObjectName(QStringLiteral("discover_back"));
    column->addWidget(back, 0, Qt::AlignLeft);
    column->addSpacing(14);
    QLabel* loading = online_ui::muted_text(body, QStringLiteral("Loading..."), 820,
                                            QStringLiteral("discover_entry_loading"));
    column->addWidget(loading);
    column->addStretch(1);

    // Opening another entry raises this number, so a slow answer for the previous one is
    // recognised as outdated and ignored.
    const int serial = ++entry_serial_;
    auto discover = context_.discover;
    auto characters = context_.characters;
    const std::string id = catalog_id.toStdString();
    // The callback also holds plain pointers to the loading label and the column. Both belong to
    // body, so testing this guard first covers them as well.
    QPointer<QWidget> guard(body);
    run_in_background<EntryResult>(
        body,
        [discover, characters, id] {
            EntryResult result;
            try {
                result.entry = discover->get_item(id);
                if (result.entry) {
                    result.portrait = online::_discover_portrait_path(
                        online::item_text(*result.entry, "portrait_url"));
                    const auto list = characters->list_characters();
                    // The index refers to this very list, so the copy is taken from the same
                    // snapshot and not from a second call to the store.
                    if (const auto index = online::own_copy_index(*result.entry, list)) {
                        result.own_copy = list[*index];
                    }
                }
            } catch (const std::exception&) {
                result.entry.reset();
            }
            return result;
        },
        [this, guard, serial, loading, column](EntryResult result) {
            if (!guard || serial != entry_serial_) {
                return;
            }
            if (!result.entry) {
                // The entry no longer resolves: Discover stands in for it in the history.
                context_.frame.redirect_navigation(QStringLiteral("show_discover_page"));
                show_discover_page();
                return;
            }
            QWidget* parent = guard;
            discard_widget(loading);
            const config::Json& entry = *result.entry;
            // Items go in at this position so that the stretch added earlier stays last and keeps
            // the content at the top. The name goes to 2; the byline asks for space, so its
            // spacing goes to 3 and the label itself to 4.
            int at = 2;  // after the back button and its spacing
            auto add = [&](QWidget* widget, int space_before = 0) {
                if (space_before > 0) {
                    column->insertSpacing(at++, space_before);
                }
                column->insertWidget(at++, widget, 0, Qt::AlignLeft);
            };
            const QString name = text_of(entry, "name", QStringLiteral("Unnamed"));
            add(heading(parent, name, 25, QStringLiteral("discover_entry_name")));
            QLabel* byline = online_ui::muted_text(
                parent,
                QStringLiteral("by %1  \u00b7  %2")
                    .arg(text_of(entry, "creator_handle", QStringLiteral("Unknown")),
                         text_of(entry, "category", QStringLiteral("Other"))),
                850, QStringLiteral("discover_entry_byline"));
            add(byline, 4);
            column->insertSpacing(at++, 12);
            // Without a portrait both the picture and the spacing after it are left out, so no gap
            // remains.
            if (result.portrait) {
                add(avatar_widget(parent, nullptr, qs_path(result.portrait), 138,
                                  text_of(entry, "initials"), color("panel2")));
                column->insertSpacing(at++, 16);
            }
            if (online::item_flag(entry, "local_preview")) {
                add(online_ui::muted_text(
                    parent,
                    QStringLiteral("Local Discover preview \u2014 this is showing how "
                                   "the published listing will look before the "
                                   "public service exists."),
                    820, QStringLiteral("discover_entry_preview_note")));
            }
            add(online_ui::muted_text(parent, text_of(entry, "summary"), 850,
                                      QStringLiteral("discover_entry_summary")),
                18);
            add(online_ui::muted_text(parent, stats_line(entry), 850,
                                      QStringLiteral("discover_entry_stats")),
                6);
            const auto definition = entry.find("character");
            // The definition and its scenarios may be missing or of another type. The checks below
            // run from left to right, so the scenario box appears just for a non-empty array
            // inside an object.
            const config::Json character =
                definition != entry.end() ? *definition : config::Json::object();
            const auto scenarios =
                character.is_object() ? character.find("scenarios") : character.end();
            if (character.is_object() && scenarios != character.end() && scenarios->is_array() &&
                !scenarios->empty()) {
                QFrame* box =
                    online_ui::box(parent, QStringLiteral("discover_entry_scenarios"), 16, 14);
                box->layout()->addWidget(heading(box, QStringLiteral("Starting Scenarios"), 13,
                                                 QStringLiteral("discover_entry_scenarios_title")));
                for (const config::Json& scenario : *scenarios) {
                    box->layout()->addWidget(online_ui::muted_text(
                        box,
                        QStringLiteral("\u2022 %1")
                            .arg(text_of(scenario, "title", QStringLiteral("Scenario"))),
                        800, QStringLiteral("discover_entry_scenario")));
                }
                add(box, 16);
            }
            RoundedButton* action = nullptr;
            // An entry the user already has opens that copy, so this page does not offer to
            // install it a second time.
            if (result.own_copy) {
                const QString own_id = text_of(*result.own_copy, "id");
                action = button(
                    parent, QStringLiteral("Open My Copy"),
                    [this, own_id] { context_.navigator.show_character_detail(own_id); }, true);
            } else {
                // The result ends with this callback, so the button needs its own copy of the
                // entry for a later click.
                const config::Json item = entry;
                action = button(
                    parent, QStringLiteral("Add to Quellor"),
                    [this, item] { install_discover_item(item); }, true);
                // Remembered so that install_discover_item() can disable the button while it works
                // and enable it again afterwards.
                install_button_ = action;
            }
            action->setObjectName(QStringLiteral("discover_entry_action"));
            add(action, 18);
            Q_EMIT entry_rendered();
        });
}

// Saves a catalog entry as a local character in a background task, then opens it. The id stays in
// installing_ from here until the callback, and a call with an empty id or one already in the set
// returns without emitting install_finished().
void DiscoverPage::install_discover_item(const config::Json& item) {
    const std::string catalog_id = online::item_text(item, "catalog_id");
    // A second click while the first install runs would save a second copy.
    if (catalog_id.empty() || !installing_.insert(catalog_id).second) {
        return;
    }
    set_install_button_enabled(false);
    auto discover = context_.discover;
    auto characters = context_.characters;
    run_in_background<InstallResult>(
        this,
        [discover, characters, item, catalog_id] {
            InstallResult result;
            result.catalog_id = catalog_id;
            // A local preview is installed from the item at hand: nothing is fetched for it, no
            // portrait is looked up and the install is not reported.
            const bool local = online::item_flag(item, "local_preview");
            result.remote = !local;
            try {
                std::optional<config::Json> full =
                    local ? std::optional(item) : discover->get_installable_item(catalog_id);
                const auto character =
                    full ? online::installed_character(*full, config::now()) : std::nullopt;
                if (!character) {
                    return result;  // no definition: the caller shows the box
                }
                std::optional<fs::path> portrait;
                if (!local) {
                    portrait =
                        online::_discover_portrait_path(online::item_text(*full, "portrait_url"));
                }
                result.saved = characters->save_character(*character, portrait);
            } catch (const std::exception&) {
                // Makes sure that the callback sees a failure and picks the message about saving.
                // The same text covers an exception from the fetch, since that happens inside this
                // try block as well.
                result.saved.reset();
                result.error = QStringLiteral("Quellor could not save this character.");
            }
            return result;
        },
        [this](InstallResult result) {
            // Released before the outcome is looked at, so a failed install can be tried again
            // without reopening the page.
            installing_.erase(result.catalog_id);
            set_install_button_enabled(true);
            if (!result.saved) {
                // No error text means the task ended without a definition, so the message points
                // to the download and the connection instead of to saving.
                if (!result.error.isEmpty()) {
                    dialogs::show_error(context_.frame.window(),
                                        QStringLiteral("Discover unavailable"), result.error);
                } else {
                    dialogs::show_error(context_.frame.window(),
                                        QStringLiteral("Discover unavailable"),
                                        QStringLiteral("Quellor could not download this character "
                                                       "definition. Check your internet connection "
                                                       "and try again."));
                }
                Q_EMIT install_finished();
                return;
            }
            // Reporting happens after the character is stored and its result is ignored, so a
            // service that cannot be reached does not turn a finished install into a failure.
            if (result.remote) {
                auto store = context_.discover;
                const std::string id = result.catalog_id;
                run_in_background<bool>(
                    this,
                    [store, id] {
                        try {
                            return store->record_install(id);
                        } catch (const std::exception&) {
                            return false;
                        }
                    },
                    [](bool) {});
            }
            const QString name = text_of(*result.saved, "name", QStringLiteral("Character"));
            dialogs::show_info(context_.frame.window(), QStringLiteral("Added to Quellor"),
                               QStringLiteral("%1 is now in your Characters.").arg(name));
            // Opens the copy by the id in the saved record, which is the local character and not
            // the catalog entry.
            context_.navigator.show_character_detail(text_of(*result.saved, "id"));
            Q_EMIT install_finished();
        });
}

// Does nothing when no install button is present, so install_discover_item() can call it on both
// ends of the task without knowing which page is open.
void DiscoverPage::set_install_button_enabled(bool enabled) {
    if (install_button_) {
        install_button_->configure(QStringLiteral("state"),
                                   enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
    }
}

}  // namespace quellor::ui
