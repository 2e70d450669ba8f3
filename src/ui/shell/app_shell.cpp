/*
 * Builds the frame around the app's pages, a top bar above a sidebar and a page host, and swaps
 * pages inside it. _prepare_app_page returns the host for a page to fill: while a shell stands,
 * only the host is emptied and the highlight moved, otherwise clear_screen drops the whole screen
 * and the shell is built afresh. The builders keep the widgets that change later in members, and
 * set those before calling the refresh methods that work on them. Back and forward go through the
 * browser history, which is given one handler per route name.
 */
#include <QFrame>
#include <QHBoxLayout>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "app/quellor_app.h"
#include "ui/widgets/accessible_button.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/focus_order.h"
#include "ui/shell/history_input.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::app {

namespace {

constexpr int kTopBarHeight = 64;
constexpr int kSidebarWidth = 210;

// The sidebar's page items, in order, with the route each opens.
struct PageItem {
    const char* label;
    void (QuellorApp::*open)();
};
// The label is more than the caption: it is the key in _nav_buttons, the name compared with the
// active page, and the source of the object name. build_sidebar looks up "Review" by this text and
// uses the result at once, so that entry has to stay.
constexpr PageItem kPageItems[] = {
    {"Chats", &QuellorApp::show_chats_page},
    {"Characters", &QuellorApp::show_characters_page},
    {"Personas", &QuellorApp::show_personas_page},
    {"Discover", &QuellorApp::show_discover_page},
    {"Review", &QuellorApp::show_review_submissions_page},
};

// Lower-cases the label and turns spaces into underscores: "Chats" gives "nav_chats", and a label
// such as "My Page" would give "nav_my_page".
QString object_name_for(const QString& label) {
    return QStringLiteral("nav_") + label.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
}

// The style selects by object name, so the border stays off child frames; QLabel is a QFrame too
// and would otherwise get its own box. Renaming the frame later would lose the style. The
// background and border arguments are theme colour names, not CSS colours.
void paint_box(QFrame* frame, const QString& name, const char* background, const char* border) {
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
                             .arg(name, ui::color(background).name(), ui::color(border).name()));
}

}  // namespace

// Drops the current screen and returns a new, empty one already in the root layout. The members
// that pointed into the old shell are nulled or emptied before anything new is built, so code that
// checks them sees that no shell exists. A screen without a shell leaves them that way until
// _prepare_app_page builds one.
QWidget* QuellorApp::clear_screen() {
    ui::discard_widget(current_frame);
    _app_shell_frame = nullptr;
    _app_page_host = nullptr;
    _nav_buttons.clear();
    _active_nav_page.reset();
    _account_nav_button = nullptr;
    _review_nav_button = nullptr;
    browser_back_button = nullptr;
    browser_forward_button = nullptr;
    sidebar_list = nullptr;
    local_status_chip = nullptr;
    local_status_dot = nullptr;
    local_status_text = nullptr;

    auto* frame = new QWidget(root);
    frame->setObjectName(QStringLiteral("screen"));
    ui::set_background(frame, ui::color("bg"));
    root->layout()->addWidget(frame);
    frame->show();
    current_frame = frame;
    return frame;
}

QWidget* QuellorApp::_prepare_app_page(const QString& active) {
    // Once the page is built, its main field or action has the focus, unless the user is
    // working the sidebar or top bar by keyboard (the focus stays there) or the focus is back
    // on a rebuilt control of the page.
    QWidget* focused = QApplication::focusWidget();
    // Read before anything is cleared, because clearing can destroy the focused widget. The page
    // host lies inside the shell frame, so it has to be excluded: focus on a sidebar button gives
    // true, focus in a field of the old page gives false, and with no shell yet the result is
    // false.
    const bool focus_in_shell = focused != nullptr && _app_shell_frame &&
                                _app_shell_frame->isAncestorOf(focused) &&
                                !(_app_page_host && _app_page_host->isAncestorOf(focused));
    const auto focus_page_when_built = [focus_in_shell](QWidget* host) {
        if (focus_in_shell) {
            return;
        }
        // The focus is looked up again when the callback runs, since the page is filled only after
        // this method has returned the host. A host that is hidden by then is left alone.
        ui::once_built(host, [host] {
            QWidget* now = QApplication::focusWidget();
            if (host->isVisible() && (now == nullptr || !host->isAncestorOf(now))) {
                ui::focus_main_widget(host);
            }
        });
    };
    // The shell is reused, so the sidebar and top bar widgets survive a page change, and with them
    // any keyboard focus they hold.
    if (_app_shell_frame && _app_page_host) {
        ui::clear_children(_app_page_host);
        _set_active_navigation(active);
        focus_page_when_built(_app_page_host);
        return _app_page_host;
    }
    // clear_screen nulls the shell and host members, so both are assigned only after it.
    QWidget* frame = clear_screen();
    _app_shell_frame = frame;
    QWidget* sidebar = build_app_navigation(frame, active);
    auto* host = new QWidget(frame);
    host->setObjectName(QStringLiteral("app_page_host"));
    ui::set_background(host, ui::color("bg"));
    auto* host_layout = new QVBoxLayout(host);
    host_layout->setContentsMargins(0, 0, 0, 0);
    host_layout->setSpacing(0);
    // The sidebar's parent is the "app_body" widget, whose layout already holds the sidebar, so
    // the host lands to its right. The cast relies on build_app_navigation giving that widget a
    // QHBoxLayout. With the sidebar fixed at 210 pixels, the stretch hands the host the rest: 790
    // of a 1000 pixel wide body.
    sidebar->parentWidget()->layout()->addWidget(host);
    static_cast<QHBoxLayout*>(sidebar->parentWidget()->layout())->setStretchFactor(host, 1);
    _app_page_host = host;
    focus_page_when_built(host);
    return host;
}

// Fills the parent with the top bar and, below it, a body that takes the remaining height. Returns
// the sidebar rather than the body; _prepare_app_page gets from it to the body's layout to add the
// page host.
QWidget* QuellorApp::build_app_navigation(QWidget* parent, const QString& active) {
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

QWidget* QuellorApp::build_top_bar(QWidget* parent) {
    auto* bar = new QFrame(parent);
    paint_box(bar, QStringLiteral("top_bar"), "panel", "border_soft");
    bar->setFixedHeight(kTopBarHeight);
    // Both ends sit centred on the bar: the lockup keeps 10 pixels above and below, the status
    // chip 14.
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 10, 16, 10);
    row->setSpacing(0);
    row->addWidget(ui::brand_lockup(bar, true), 0, Qt::AlignVCenter);
    row->addStretch(1);

    auto* chip = new ui::ClickableFrame(bar, [this] { open_local_status(); });
    paint_box(chip, QStringLiteral("local_status_chip"), "accent_soft", "border");
    ui::set_accessible_caption(chip, QStringLiteral("Local AI status"));
    auto* chip_row = new QHBoxLayout(chip);
    chip_row->setContentsMargins(10, 5, 10, 5);
    chip_row->setSpacing(0);
    QLabel* dot = ui::label(
        chip, QStringLiteral("\u25CF"),
        {{QStringLiteral("fg"), ui::color("warning")}, {QStringLiteral("font"), ui::ui_font(9)}});
    dot->setObjectName(QStringLiteral("local_status_dot"));
    dot->setProperty("decorative", true);
    QLabel* text = ui::label(chip, QStringLiteral(" STARTING"),
                             {{QStringLiteral("fg"), ui::color("text")},
                              {QStringLiteral("font"), ui::ui_font(9, true)}});
    text->setObjectName(QStringLiteral("local_status_text"));
    for (QLabel* part : {dot, text}) {
        part->setCursor(Qt::PointingHandCursor);
        chip_row->addWidget(part);
    }
    // 64 - 2 * 14 = 36 pixels at most, which fits within the 44 that the row's margins leave.
    chip->setMaximumHeight(kTopBarHeight - 2 * 14);
    row->addWidget(chip, 0, Qt::AlignVCenter);
    // Stored before the render call, which is passed no widgets. The dot colour and " STARTING"
    // set above are only what the labels are created with.
    local_status_chip = chip;
    local_status_dot = dot;
    local_status_text = text;
    _render_local_status();
    return bar;
}

// Stacks the history arrows, page items, tools and account button from top to bottom, and brings
// each group into line with the current state as soon as its widgets exist.
QWidget* QuellorApp::build_sidebar(QWidget* parent, const QString& active) {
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
        {QStringLiteral("bg"), ui::color("panel2")},
        {QStringLiteral("fg"), ui::color("text")},
        {QStringLiteral("activebackground"), ui::color("button_hover")},
        {QStringLiteral("activeforeground"), ui::color("text")},
        {QStringLiteral("disabledforeground"), ui::color("muted2")},
        {QStringLiteral("font"), ui::symbol_font(13, true)},
        {QStringLiteral("padx"), 10},
        {QStringLiteral("pady"), 5},
        {QStringLiteral("radius"), 10},
    };
    ui::RoundedButton* back = ui::button(
        history, QStringLiteral("\u2190"), [this] { browser_back(); }, false, arrow_options);
    back->setObjectName(QStringLiteral("browser_back_button"));
    back->setAccessibleName(QStringLiteral("Back"));
    ui::RoundedButton* forward = ui::button(
        history, QStringLiteral("\u2192"), [this] { browser_forward(); }, false, arrow_options);
    forward->setObjectName(QStringLiteral("browser_forward_button"));
    forward->setAccessibleName(QStringLiteral("Forward"));
    // Equal stretches on both sides keep the pair of arrows centred.
    history_row->addStretch(1);
    history_row->addWidget(back, 0, Qt::AlignVCenter);
    history_row->addWidget(forward, 0, Qt::AlignVCenter);
    history_row->addStretch(1);
    column->addWidget(history);
    column->addSpacing(10);
    // Both members are set before the sync, which reads them. The history is not reset by
    // clear_screen, so the arrows of a rebuilt sidebar take their state from the steps already
    // recorded.
    browser_back_button = back;
    browser_forward_button = forward;
    _sync_browser_navigation_buttons();

    // Page items.
    auto* list = new QWidget(sidebar);
    list->setObjectName(QStringLiteral("sidebar_list"));
    auto* list_column = new QVBoxLayout(list);
    list_column->setContentsMargins(0, 0, 0, 0);
    list_column->setSpacing(3);
    for (const PageItem& item : kPageItems) {
        const QString text = QString::fromLatin1(item.label);
        const auto open = item.open;
        ui::RoundedButton* entry = ui::button(list, text, [this, open] { (this->*open)(); }, false,
                                              {{QStringLiteral("anchor"), QStringLiteral("w")},
                                               {QStringLiteral("pady"), 9},
                                               {QStringLiteral("padx"), 12}});
        entry->setObjectName(object_name_for(text));
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        list_column->addWidget(entry);
        _nav_buttons[text] = entry;
    }
    // The lookup has to follow the loop that fills the map. The hidden button stays in the map, so
    // it goes on being styled with the others and has the right look whenever it is shown.
    _review_nav_button = _nav_buttons[QStringLiteral("Review")];
    // The review queue is for the owner account only; the account unit shows it.
    _review_nav_button->hide();
    column->addWidget(list);
    sidebar_list = list;
    // Needs the filled map: called before the loop, it would record the page but highlight
    // nothing.
    _set_active_navigation(active);
    // Takes up the spare height, which pushes the tools and the account button to the bottom of
    // the sidebar.
    column->addStretch(1);

    // Tools.
    column->addSpacing(8);
    QLabel* caption = ui::label(sidebar, QStringLiteral("TOOLS"),
                                {{QStringLiteral("fg"), ui::color("muted2")},
                                 {QStringLiteral("font"), ui::ui_font(7, true)}});
    caption->setObjectName(QStringLiteral("tools_caption"));
    caption->setContentsMargins(12, 0, 0, 0);
    column->addWidget(caption);
    column->addSpacing(4);
    struct Tool {
        const char* label;
        const char* name;
        void (QuellorApp::*open)();
    };
    // Unlike the page items, these buttons are not put into _nav_buttons, so opening a tool does
    // not move the sidebar highlight.
    constexpr Tool tools[] = {
        {"Models", "tool_models", &QuellorApp::open_model_manager},
        {"Settings", "tool_settings", &QuellorApp::open_settings},
        {"Trust Center", "tool_trust_center", &QuellorApp::open_trust_center},
        {"Trash", "tool_trash", &QuellorApp::open_trash},
    };
    for (std::size_t i = 0; i < std::size(tools); ++i) {
        // Copied so that the click handler holds the method pointer itself; the array is local and
        // gone by the time a button is pressed.
        const auto open = tools[i].open;
        ui::RoundedButton* tool = ui::button(
            sidebar, QString::fromLatin1(tools[i].label), [this, open] { (this->*open)(); }, false,
            {{QStringLiteral("bg"), ui::color("panel")},
             {QStringLiteral("fg"), ui::color("muted")},
             {QStringLiteral("activebackground"), ui::color("selected")},
             {QStringLiteral("activeforeground"), ui::color("text")},
             {QStringLiteral("anchor"), QStringLiteral("w")},
             {QStringLiteral("pady"), 7},
             {QStringLiteral("padx"), 12}});
        tool->setObjectName(QLatin1String(tools[i].name));
        tool->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The gap goes between tools only: four buttons get three gaps of 1 pixel, and the first
        // sits directly under the caption's spacing.
        if (i > 0) {
            column->addSpacing(1);
        }
        column->addWidget(tool);
    }

    // Account button; the account unit updates it in place when the account changes.
    column->addSpacing(8);
    ui::RoundedButton* account =
        ui::button(sidebar, QStringLiteral("Sign In"), [this] { open_account_dialog(); }, false,
                   {{QStringLiteral("bg"), ui::color("panel2")},
                    {QStringLiteral("fg"), ui::color("muted")},
                    {QStringLiteral("activebackground"), ui::color("selected")},
                    {QStringLiteral("anchor"), QStringLiteral("w")},
                    {QStringLiteral("pady"), 9},
                    {QStringLiteral("padx"), 12}});
    account->setObjectName(QStringLiteral("account_nav_button"));
    account->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(account);
    // Stored before the refresh, which is not handed the button.
    _account_nav_button = account;
    _refresh_account_navigation_widgets(false);
    return sidebar;
}

// Records the active page and restyles every button, not just the new one, so the previous page
// loses its highlight without being tracked. With "Chats" active, that button turns bold on the
// "selected" colour and the rest go back to muted on "panel". A name that matches no label leaves
// all of them unhighlighted.
void QuellorApp::_set_active_navigation(const QString& active) {
    _active_nav_page = active;
    for (auto& [text, item] : _nav_buttons) {
        if (!item) {
            continue;
        }
        const bool on = text == active;
        item->configure({{QStringLiteral("bg"), ui::color(on ? "selected" : "panel")},
                         {QStringLiteral("fg"), ui::color(on ? "text" : "muted")},
                         {QStringLiteral("font"), ui::ui_font(10, on)},
                         {QStringLiteral("activebackground"), ui::color("selected")},
                         {QStringLiteral("activeforeground"), ui::color("text")}});
        // Colour and weight alone tell a screen reader nothing, so the selection is also set as
        // accessible state.
        ui::set_accessible_selected(item, on);
    }
}

// Sets up the input helpers and the route table once per run of the history; the check at the top
// keeps a repeated call from creating a second pair of helpers on the root.
void QuellorApp::_install_browser_navigation() {
    if (_browser_navigation.installed()) {
        return;
    }
    using Args = QVariantList;
    using Kwargs = QVariantMap;
    new ui::HistoryInput(
        root, this, [this] { browser_back(); }, [this] { browser_forward(); });
    new ui::ReadingOrderFocus(root, this);
    // The keys are the route names that _record_navigation passes on, so a new route that is to be
    // recorded needs a handler here under exactly the same text. Of these handlers, only
    // show_main_app receives the keyword values.
    _browser_navigation.install({
        {QStringLiteral("show_chats_page"),
         [this](const Args&, const Kwargs&) { show_chats_page(); }},
        {QStringLiteral("show_main_app"),
         [this](const Args&, const Kwargs& kwargs) { show_main_app(kwargs); }},
        {QStringLiteral("show_characters_page"),
         [this](const Args&, const Kwargs&) { show_characters_page(); }},
        {QStringLiteral("show_character_detail"),
         [this](const Args& args, const Kwargs&) {
             // value(0) gives an invalid QVariant for an empty list, so a missing argument becomes
             // an empty string instead of an out-of-range access.
             show_character_detail(args.value(0).toString());
         }},
        {QStringLiteral("show_personas_page"),
         [this](const Args&, const Kwargs&) { show_personas_page(); }},
        {QStringLiteral("show_discover_page"),
         [this](const Args&, const Kwargs&) { show_discover_page(); }},
        {QStringLiteral("show_discover_character"),
         [this](const Args& args, const Kwargs&) {
             show_discover_character(args.value(0).toString());
         }},
        {QStringLiteral("show_review_submissions_page"),
         [this](const Args&, const Kwargs&) { show_review_submissions_page(); }},
    });
}

void QuellorApp::_record_navigation(const QString& route, const QVariantList& args,
                                    const QVariantMap& kwargs) {
    _browser_navigation.record(route, args, kwargs);
}

// The sidebar arrow and the HistoryInput callback both end here, so the two ways of going back act
// alike.
void QuellorApp::browser_back() {
    _browser_navigation.back();
}

void QuellorApp::browser_forward() {
    _browser_navigation.forward();
}

// Copies what the history allows onto the arrows. The null check covers screens without a shell,
// where clear_screen has nulled both members. For example, when only forward is possible, forward
// is enabled first and back disabled last; when only back is possible, back is enabled before
// forward is disabled.
void QuellorApp::_sync_browser_navigation_buttons() {
    const auto set = [](ui::RoundedButton* button, bool enabled) {
        if (button != nullptr) {
            button->configure(QStringLiteral("state"),
                              enabled ? QStringLiteral("normal") : QStringLiteral("disabled"));
        }
    };
    // Enabling comes first, so a focused button that turns disabled hands its focus to the
    // other one when that one has just become usable.
    const bool back = _browser_navigation.can_go_back();
    const bool forward = _browser_navigation.can_go_forward();
    if (back) {
        set(browser_back_button, true);
    }
    set(browser_forward_button, forward);
    if (!back) {
        set(browser_back_button, false);
    }
}

}  // namespace quellor::app
