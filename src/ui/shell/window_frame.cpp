/*
 * Builds the frame around the application's pages: a top bar with the local status chip, a
 * sidebar, and a host widget that the pages fill. prepare_app_page() reuses this shell when it
 * exists; otherwise clear_screen() makes a fresh screen and build_app_navigation() fills it. The
 * build methods store pointers to their controls, and later updates such as
 * set_active_navigation() and show_local_status() work through them. Sidebar items call the
 * Navigator directly, while back and forward go through the history, which needs
 * install_navigation() before it records anything.
 */
#include "ui/shell/window_frame.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/widgets/accessible_button.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/focus_order.h"
#include "ui/shell/history_input.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"
#include "ui/shell/local_status.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme_sync.h"

namespace quellor::ui {

namespace {

constexpr int kTopBarHeight = 64;
constexpr int kSidebarWidth = 210;

// The sidebar's page items, in order, with the route each opens.
struct PageItem {
    // Also the key in nav_buttons_ and the text compared with the active page, so a renamed label
    // must be changed in those lookups too, such as the one for "Review" in build_sidebar().
    const char* label;
    void (Navigator::*open)();
};
constexpr PageItem kPageItems[] = {
    {"Chats", &Navigator::show_chats_page},
    {"Characters", &Navigator::show_characters_page},
    {"Personas", &Navigator::show_personas_page},
    {"Discover", &Navigator::show_discover_page},
    {"Review", &Navigator::show_review_submissions_page},
};

// "Chats" becomes "nav_chats"; a space in a label would become an underscore.
QString object_name_for(const QString& label) {
    return QStringLiteral("nav_") + label.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
}

// The object name is part of the selector, so the border and background stay off the labels
// inside, which are QFrames as well. Renaming the frame afterwards would lose the style.
void paint_box(QFrame* frame, const QString& name, const char* background, const char* border) {
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
                             .arg(name, color(background).name(), color(border).name()));
}

}  // namespace

// The navigator and the theme are held by reference and must outlive this object. The history's
// callback may run before a sidebar exists, which sync_history_buttons() allows for by skipping
// null buttons.
WindowFrame::WindowFrame(QObject* parent, QWidget* window, Navigator& navigator, ThemeSync& theme)
    : QObject(parent), window_(window), navigator_(navigator), theme_(theme), history_([this] {
          sync_history_buttons();
      }) {}

// Replaces the whole screen, shell included, with an empty one in the window's layout, which must
// already exist. The stored pointers into the old screen are reset, and the null shell_frame_ and
// page_host_ are what make the next prepare_app_page() build a new shell. The history and the last
// local status are kept, so a new shell shows them again.
QWidget* WindowFrame::clear_screen() {
    discard_widget(current_screen_);
    shell_frame_ = nullptr;
    page_host_ = nullptr;
    nav_buttons_.clear();
    active_page_.reset();
    account_button_ = nullptr;
    review_button_ = nullptr;
    back_button_ = nullptr;
    forward_button_ = nullptr;
    sidebar_list_ = nullptr;
    status_chip_ = nullptr;
    status_dot_ = nullptr;
    status_text_ = nullptr;

    auto* frame = new QWidget(window_);
    frame->setObjectName(QStringLiteral("screen"));
    set_background(frame, color("bg"));
    window_->layout()->addWidget(frame);
    frame->show();
    current_screen_ = frame;
    return frame;
}

// Returns an empty host that the caller then fills, which is why the focus is set through
// once_built() and not here. With a shell in place, just the host's children are cleared and the
// sidebar highlight moves; the bars and their controls stay as they are.
QWidget* WindowFrame::prepare_app_page(const QString& active) {
    // Once the page is built, its main field or action has the focus, unless the user is
    // working the sidebar or top bar by keyboard (the focus stays there) or the focus is back
    // on a rebuilt control of the page.
    QWidget* focused = QApplication::focusWidget();
    // Worked out before anything is cleared, because removing the old page can take the focus with
    // it. Focus inside the page host does not count as being in the shell, although the host lies
    // within the shell frame.
    const bool focus_in_shell = focused != nullptr && shell_frame_ &&
                                shell_frame_->isAncestorOf(focused) &&
                                !(page_host_ && page_host_->isAncestorOf(focused));
    const auto focus_page_when_built = [focus_in_shell](QWidget* host) {
        if (focus_in_shell) {
            return;
        }
        once_built(host, [host] {
            QWidget* now = QApplication::focusWidget();
            if (host->isVisible() && (now == nullptr || !host->isAncestorOf(now))) {
                focus_main_widget(host);
            }
        });
    };
    if (shell_frame_ && page_host_) {
        clear_children(page_host_);
        set_active_navigation(active);
        focus_page_when_built(page_host_);
        return page_host_;
    }
    QWidget* frame = clear_screen();
    // Has to follow clear_screen(), which resets this pointer. page_host_ is set further down, so
    // it is still null while on_sidebar_built runs.
    shell_frame_ = frame;
    QWidget* sidebar = build_app_navigation(frame, active);
    auto* host = new QWidget(frame);
    host->setObjectName(QStringLiteral("app_page_host"));
    set_background(host, color("bg"));
    auto* host_layout = new QVBoxLayout(host);
    host_layout->setContentsMargins(0, 0, 0, 0);
    host_layout->setSpacing(0);
    sidebar->parentWidget()->layout()->addWidget(host);
    // The cast is unchecked and relies on build_app_navigation() giving the body a QHBoxLayout.
    // The stretch gives the host the width left over beside the fixed 210 pixels of the sidebar.
    static_cast<QHBoxLayout*>(sidebar->parentWidget()->layout())->setStretchFactor(host, 1);
    page_host_ = host;
    focus_page_when_built(host);
    return host;
}

// Stacks the top bar over a body row and puts the sidebar in that row. The sidebar is returned
// because prepare_app_page() finds the row through its parent and adds the page host to the right
// of it.
QWidget* WindowFrame::build_app_navigation(QWidget* parent, const QString& active) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_top_bar(parent));
    auto* body = new QWidget(parent);
    body->setObjectName(QStringLiteral("app_body"));
    auto* body_layout = new QHBoxLayout(body);
    body_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->setSpacing(0);
    layout->addWidget(body, 1);
    QWidget* sidebar = build_sidebar(body, active);
    body_layout->addWidget(sidebar);
    return sidebar;
}

QWidget* WindowFrame::build_top_bar(QWidget* parent) {
    auto* bar = new QFrame(parent);
    paint_box(bar, QStringLiteral("top_bar"), "panel", "border_soft");
    bar->setFixedHeight(kTopBarHeight);
    // Both ends sit centred on the bar: the lockup keeps 10 pixels above and below, the status
    // chip 14.
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 10, 16, 10);
    row->setSpacing(0);
    row->addWidget(brand_lockup(bar, true), 0, Qt::AlignVCenter);
    row->addStretch(1);

    auto* chip = new ClickableFrame(bar, [this] { navigator_.open_local_status(); });
    paint_box(chip, QStringLiteral("local_status_chip"), "accent_soft", "border");
    set_accessible_caption(chip, QStringLiteral("Local AI status"));
    auto* chip_row = new QHBoxLayout(chip);
    chip_row->setContentsMargins(10, 5, 10, 5);
    chip_row->setSpacing(0);
    QLabel* dot =
        label(chip, QStringLiteral("\u25CF"),
              {{QStringLiteral("fg"), color("warning")}, {QStringLiteral("font"), ui_font(9)}});
    dot->setObjectName(QStringLiteral("local_status_dot"));
    dot->setProperty("decorative", true);
    QLabel* text =
        label(chip, QStringLiteral(" STARTING"),
              {{QStringLiteral("fg"), color("text")}, {QStringLiteral("font"), ui_font(9, true)}});
    text->setObjectName(QStringLiteral("local_status_text"));
    for (QLabel* part : {dot, text}) {
        part->setCursor(Qt::PointingHandCursor);
        chip_row->addWidget(part);
    }
    // 64 - 2 * 14 = 36 pixels at most, which leaves the 14 above and below.
    chip->setMaximumHeight(kTopBarHeight - 2 * 14);
    row->addWidget(chip, 0, Qt::AlignVCenter);
    status_chip_ = chip;
    status_dot_ = dot;
    status_text_ = text;
    // The labels above are created in the starting look; this repaints them with the last state
    // received, so a rebuilt bar does not wait for the next answer.
    render_local_status(dot, text, local_status_);
    return bar;
}

// Fills the column from top to bottom: history arrows, page items, a stretch that pushes the rest
// down, tools and the account button. Pointers to the controls that change later are stored on the
// way, each before the first call that uses it.
QWidget* WindowFrame::build_sidebar(QWidget* parent, const QString& active) {
    auto* sidebar = new QFrame(parent);
    paint_box(sidebar, QStringLiteral("sidebar"), "panel", "border_soft");
    sidebar->setFixedWidth(kSidebarWidth);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(12, 18, 12, 14);
    column->setSpacing(0);

    // History bar.
    auto* history = new QWidget(sidebar);
    history->setObjectName(QStringLiteral("browser_history_bar"));
    history->setFixedHeight(34);
    auto* history_row = new QHBoxLayout(history);
    history_row->setContentsMargins(0, 0, 0, 0);
    history_row->setSpacing(6);
    const QVariantMap arrow_options{
        {QStringLiteral("bg"), color("panel2")},
        {QStringLiteral("fg"), color("text")},
        {QStringLiteral("activebackground"), color("button_hover")},
        {QStringLiteral("activeforeground"), color("text")},
        {QStringLiteral("disabledforeground"), color("muted2")},
        {QStringLiteral("font"), symbol_font(13, true)},
        {QStringLiteral("padx"), 10},
        {QStringLiteral("pady"), 5},
        {QStringLiteral("radius"), 10},
    };
    RoundedButton* back = button(
        history, QStringLiteral("\u2190"), [this] { this->back(); }, false, arrow_options);
    back->setObjectName(QStringLiteral("browser_back_button"));
    back->setAccessibleName(QStringLiteral("Back"));
    RoundedButton* forward = button(
        history, QStringLiteral("\u2192"), [this] { this->forward(); }, false, arrow_options);
    forward->setObjectName(QStringLiteral("browser_forward_button"));
    forward->setAccessibleName(QStringLiteral("Forward"));
    history_row->addStretch(1);
    history_row->addWidget(back, 0, Qt::AlignVCenter);
    history_row->addWidget(forward, 0, Qt::AlignVCenter);
    history_row->addStretch(1);
    column->addWidget(history);
    column->addSpacing(10);
    back_button_ = back;
    forward_button_ = forward;
    // The new buttons take their state from the history, which may already hold entries from an
    // earlier shell. It must come after the two pointers are stored, or it would have nothing to
    // update.
    sync_history_buttons();

    // Page items.
    auto* list = new QWidget(sidebar);
    list->setObjectName(QStringLiteral("sidebar_list"));
    auto* list_column = new QVBoxLayout(list);
    list_column->setContentsMargins(0, 0, 0, 0);
    list_column->setSpacing(3);
    for (const PageItem& item : kPageItems) {
        const QString text = QString::fromLatin1(item.label);
        // Copied so that the click handler holds the member pointer itself and not a reference to
        // the loop variable.
        const auto open = item.open;
        RoundedButton* entry = button(list, text, [this, open] { (navigator_.*open)(); }, false,
                                      {{QStringLiteral("anchor"), QStringLiteral("w")},
                                       {QStringLiteral("pady"), 9},
                                       {QStringLiteral("padx"), 12}});
        entry->setObjectName(object_name_for(text));
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        list_column->addWidget(entry);
        nav_buttons_[text] = entry;
    }
    // Relies on "Review" being one of kPageItems: for a missing label the lookup would insert a
    // null entry, and the hide() below would be called on it.
    review_button_ = nav_buttons_[QStringLiteral("Review")];
    // The review queue is for the owner account only; the account unit shows it.
    review_button_->hide();
    column->addWidget(list);
    sidebar_list_ = list;
    // Comes after the loop because it styles the buttons found in nav_buttons_.
    set_active_navigation(active);
    column->addStretch(1);

    // Tools.
    column->addSpacing(8);
    QLabel* caption = label(
        sidebar, QStringLiteral("TOOLS"),
        {{QStringLiteral("fg"), color("muted2")}, {QStringLiteral("font"), ui_font(7, true)}});
    caption->setObjectName(QStringLiteral("tools_caption"));
    caption->setContentsMargins(12, 0, 0, 0);
    column->addWidget(caption);
    column->addSpacing(4);
    struct Tool {
        const char* label;
        const char* name;
        void (Navigator::*open)();
    };
    constexpr Tool tools[] = {
        {"Models", "tool_models", &Navigator::open_model_manager},
        {"Settings", "tool_settings", &Navigator::open_settings},
        {"Trust Center", "tool_trust_center", &Navigator::open_trust_center},
        {"Trash", "tool_trash", &Navigator::open_trash},
    };
    for (std::size_t i = 0; i < std::size(tools); ++i) {
        const auto open = tools[i].open;
        RoundedButton* tool = button(sidebar, QString::fromLatin1(tools[i].label),
                                     [this, open] { (navigator_.*open)(); }, false,
                                     {{QStringLiteral("bg"), color("panel")},
                                      {QStringLiteral("fg"), color("muted")},
                                      {QStringLiteral("activebackground"), color("selected")},
                                      {QStringLiteral("activeforeground"), color("text")},
                                      {QStringLiteral("anchor"), QStringLiteral("w")},
                                      {QStringLiteral("pady"), 7},
                                      {QStringLiteral("padx"), 12}});
        tool->setObjectName(QLatin1String(tools[i].name));
        tool->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // One pixel between neighbours and none above the first, so the four tools have three
        // gaps.
        if (i > 0) {
            column->addSpacing(1);
        }
        column->addWidget(tool);
    }

    // Account button; the account unit updates it in place when the account changes.
    column->addSpacing(8);
    RoundedButton* account = button(sidebar, QStringLiteral("Sign In"),
                                    [this] { navigator_.open_account_dialog(); }, false,
                                    {{QStringLiteral("bg"), color("panel2")},
                                     {QStringLiteral("fg"), color("muted")},
                                     {QStringLiteral("activebackground"), color("selected")},
                                     {QStringLiteral("anchor"), QStringLiteral("w")},
                                     {QStringLiteral("pady"), 9},
                                     {QStringLiteral("padx"), 12}});
    account->setObjectName(QStringLiteral("account_nav_button"));
    account->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(account);
    account_button_ = account;
    // Runs last, when the account and review buttons exist and can be updated. The callback is
    // optional.
    if (on_sidebar_built) {
        on_sidebar_built();
    }
    return sidebar;
}

// Highlights the item whose label equals `active` exactly, including case. A text that matches no
// label, such as that of a page without an item, leaves every item unselected.
void WindowFrame::set_active_navigation(const QString& active) {
    active_page_ = active;
    for (auto& [text, item] : nav_buttons_) {
        if (!item) {
            continue;
        }
        const bool on = text == active;
        // Both looks set the same options, so the item selected before returns to its plain look
        // in the same pass.
        item->configure({{QStringLiteral("bg"), color(on ? "selected" : "panel")},
                         {QStringLiteral("fg"), color(on ? "text" : "muted")},
                         {QStringLiteral("font"), ui_font(10, on)},
                         {QStringLiteral("activebackground"), color("selected")},
                         {QStringLiteral("activeforeground"), color("text")}});
        set_accessible_selected(item, on);
    }
}

// Connects the input and the history to the navigator, once. The guard matters because a second
// HistoryInput would register the same shortcuts again, and Qt does not emit activated() for an
// ambiguous key. A location recorded under a name missing from this table stays in the history,
// but stepping to it shows nothing and leaves the position unchanged.
void WindowFrame::install_navigation() {
    if (history_.installed()) {
        return;
    }
    using Args = QVariantList;
    using Kwargs = QVariantMap;
    // Both objects have this one as parent, which deletes them, so no pointer is kept.
    new HistoryInput(
        window_, this, [this] { back(); }, [this] { forward(); });
    new ReadingOrderFocus(window_, this);
    // The lambdas capture a reference to the navigator object itself, not to this local name, so
    // they stay valid after the method returns for as long as the navigator lives.
    Navigator& nav = navigator_;
    history_.install({
        {QStringLiteral("show_chats_page"),
         [&nav](const Args&, const Kwargs&) { nav.show_chats_page(); }},
        {QStringLiteral("show_main_app"),
         [&nav](const Args&, const Kwargs& kwargs) { nav.show_main_app(kwargs); }},
        {QStringLiteral("show_characters_page"),
         [&nav](const Args&, const Kwargs&) { nav.show_characters_page(); }},
        {QStringLiteral("show_character_detail"),
         [&nav](const Args& args, const Kwargs&) {
             // value(0) gives an invalid QVariant for an empty list, so a location recorded
             // without arguments passes an empty id instead of reading out of range.
             nav.show_character_detail(args.value(0).toString());
         }},
        {QStringLiteral("show_personas_page"),
         [&nav](const Args&, const Kwargs&) { nav.show_personas_page(); }},
        {QStringLiteral("show_discover_page"),
         [&nav](const Args&, const Kwargs&) { nav.show_discover_page(); }},
        {QStringLiteral("show_discover_character"),
         [&nav](const Args& args, const Kwargs&) {
             nav.show_discover_character(args.value(0).toString());
         }},
        {QStringLiteral("show_review_submissions_page"),
         [&nav](const Args&, const Kwargs&) { nav.show_review_submissions_page(); }},
    });
}

void WindowFrame::record_navigation(const QString& route, const QVariantList& args,
                                    const QVariantMap& kwargs) {
    history_.record(route, args, kwargs);
}

// Takes no keyword arguments, so the location put in place has an empty map and its key ends in
// "{}".
void WindowFrame::redirect_navigation(const QString& route, const QVariantList& args) {
    history_.redirect(route, args);
}

// The sidebar arrow, the keyboard shortcut and the mouse button all end up here. The history then
// calls the route, which asks the navigator for the page.
void WindowFrame::back() {
    history_.back();
}

void WindowFrame::forward() {
    history_.forward();
}

QDialog* WindowFrame::themed_toplevel() {
    return theme_.themed_toplevel();
}

// The state is stored even when no top bar exists, as on a set-up screen; the null labels are
// skipped and build_top_bar() paints the stored state later.
void WindowFrame::show_local_status(const QString& state) {
    local_status_ = state;
    render_local_status(status_dot_, status_text_, state);
}

// Null both for an unknown label and for a button that has since been destroyed.
RoundedButton* WindowFrame::nav_button(const QString& label) const {
    const auto it = nav_buttons_.find(label);
    return it == nav_buttons_.end() ? nullptr : it->second.data();
}

// Runs on each history change and once for a new sidebar. Stepping back from the second of two
// entries to the first enables forward and then disables back; stepping forward again enables back
// first and then disables forward.
void WindowFrame::sync_history_buttons() {
    const auto set = [](RoundedButton* button, bool enabled) {
        if (button != nullptr) {
            button->configure(QStringLiteral("state"),
                              enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
        }
    };
    // Enabling comes first, so a focused button that turns disabled hands its focus to the
    // other one when that one has just become usable.
    const bool can_back = history_.can_go_back();
    const bool can_forward = history_.can_go_forward();
    if (can_back) {
        set(back_button_, true);
    }
    set(forward_button_, can_forward);
    if (!can_back) {
        set(back_button_, false);
    }
}

}  // namespace quellor::ui
