/*
 * Shows the selection held in a chat::GroupChat as a row of chips and turns clicks into changes of
 * that selection. The tray keeps no copy: a change goes to group_ first, then render() rebuilds
 * the row from group_.selection(), and where membership may have changed selection_changed()
 * follows, so listeners read the new state. The chips and buttons call back into remove(),
 * set_host() and start_group_chat(), which closes the loop. Starting a chat hands a snapshot to
 * the start_ callback as the last step.
 */
#include "ui/chat/group_selection_tray.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "chat/chat_setup.h"
#include "chat/group_chat.h"
#include "ui/widgets/clickable_frame.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/widget_lifetime.h"

namespace quellor::ui {

// The group is held by reference and must outlive the tray. The start callback may be empty;
// start_group_chat() tests it before calling.
GroupSelectionTray::GroupSelectionTray(QWidget* parent, chat::GroupChat& group,
                                       StartGroupChat start)
    : QFrame(parent), group_(group), start_(std::move(start)) {
    setObjectName(QStringLiteral("group_selection_tray"));
    // The selector names this object because labels and chips are QFrames too: a plain QFrame rule
    // would give them the same background and border.
    setStyleSheet(QStringLiteral("QFrame#group_selection_tray { background: %1; border: 1px solid "
                                 "%2; }")
                      .arg(color("panel").name(), color("border").name()));
    // render() casts layout() to QHBoxLayout, so this row has to be installed before the first
    // render() below.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(7);
    render();
}

// The signal goes out even when nothing was added, so a listener that re-reads selected() can put
// back a check box that no longer matches.
bool GroupSelectionTray::add_local(const std::string& character_id) {
    const bool added = group_._group_add_local(character_id);
    render();
    Q_EMIT selection_changed();
    return added;
}

bool GroupSelectionTray::toggle_local(const std::string& character_id) {
    const bool checked = group_._toggle_group_local(character_id);
    render();
    Q_EMIT selection_changed();
    return checked;
}

bool GroupSelectionTray::toggle_discover(const std::string& catalog_id,
                                         const chat::DiscoverLookup& lookup,
                                         const chat::PortraitFetch& fetch_portrait) {
    const bool checked = group_._toggle_group_discover(catalog_id, lookup, fetch_portrait);
    render();
    Q_EMIT selection_changed();
    return checked;
}

bool GroupSelectionTray::selected(const std::string& key) const {
    return group_._group_find(key) != nullptr;
}

// The key may refer to the string captured in a chip's closure, and render() clears those chips,
// so it must not be read once render() has begun.
void GroupSelectionTray::remove(const std::string& key) {
    group_._group_remove(key);
    render();
    Q_EMIT selection_changed();
}

// Redraws to move the star and the thicker border, but emits no selection_changed(), because the
// change concerns the host and not who is selected.
void GroupSelectionTray::set_host(const std::string& key) {
    group_._set_group_host(key);
    render();
}

bool GroupSelectionTray::start_enabled() const {
    return group_.can_start_group_chat();
}

// Without a snapshot the tray stays as it is and neither the signal nor start_ fires. Otherwise
// the redraw and the signal come first, so start_ runs when the tray already shows whatever
// selection remains.
void GroupSelectionTray::start_group_chat() {
    const auto snapshot = group_.start_group_chat_from_selection();
    if (!snapshot) {
        return;
    }
    render();
    Q_EMIT selection_changed();
    if (start_) {
        start_(*snapshot);
    }
}

void GroupSelectionTray::render() {
    auto* row = static_cast<QHBoxLayout*>(layout());
    clear_children(this);
    // Stays null when the selection is empty, so users of start_button() have to check it.
    start_button_ = nullptr;
    const auto& selection = group_.selection();
    if (selection.empty()) {
        hide();
        return;
    }
    show();
    auto* caption = new QWidget(this);
    auto* caption_column = new QVBoxLayout(caption);
    caption_column->setContentsMargins(0, 0, 0, 0);
    caption_column->setSpacing(0);
    caption_column->addWidget(label(
        caption, QStringLiteral("GROUP CHAT"),
        {{QStringLiteral("font"), ui_font(8, true)}, {QStringLiteral("fg"), color("accent")}}));
    QLabel* count =
        label(caption, qs(std::to_string(selection.size()) + " selected"),
              {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted")}});
    count->setObjectName(QStringLiteral("group_tray_count"));
    caption_column->addWidget(count);
    row->addWidget(caption);
    row->addSpacing(5);

    const std::string host_key = group_.selection_host_key();
    for (const chat::GroupParticipant& participant : selection) {
        // The click closures run long after this loop, when the participant may have left the
        // selection, so they capture a copy of its key.
        const std::string key = participant.key;
        const bool host = key == host_key;
        auto* chip = new ClickableFrame(this, [this, key] { set_host(key); });
        chip->setObjectName(QStringLiteral("group_tray_chip"));
        chip->setProperty("participant_key", qs(key));
        chip->setFocusPolicy(Qt::StrongFocus);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setStyleSheet(
            QStringLiteral("QFrame#group_tray_chip { background: %1; border: %2px solid %3; }")
                .arg(color("panel2").name())
                .arg(host ? 2 : 1)
                .arg(color(host ? "accent" : "border").name()));
        auto* chip_row = new QHBoxLayout(chip);
        chip_row->setContentsMargins(5, 5, 5, 5);
        chip_row->setSpacing(6);
        // The visible and accessible texts use display_name(), while the initials of the avatar
        // come from the name field.
        const std::string name = participant.display_name();
        chip_row->addWidget(
            avatar_widget(chip, nullptr, qs(participant.portrait_path.value_or("")), 42,
                          initials_of(qs(participant.name), QStringLiteral("?")), color("panel")));
        auto* texts = new QWidget(chip);
        auto* text_column = new QVBoxLayout(texts);
        text_column->setContentsMargins(0, 0, 0, 0);
        text_column->setSpacing(0);
        text_column->addWidget(label(texts, qs((host ? "\u2605 " : "") + name),
                                     {{QStringLiteral("font"), ui_font(8, true)},
                                      {QStringLiteral("fg"), color(host ? "accent" : "text")}}));
        text_column->addWidget(
            label(texts,
                  host ? QStringLiteral("HOST \u00b7 scenario source")
                       : QStringLiteral("Click to make host"),
                  {{QStringLiteral("font"), ui_font(7)}, {QStringLiteral("fg"), color("muted")}}));
        chip_row->addWidget(texts);
        RoundedButton* remove_button =
            button(chip, QStringLiteral("\u00d7"), [this, key] { remove(key); }, false,
                   {{QStringLiteral("bg"), color("panel2")},
                    {QStringLiteral("fg"), color("muted")},
                    {QStringLiteral("padx"), 6},
                    {QStringLiteral("pady"), 2},
                    {QStringLiteral("font"), ui_font(10, true)}});
        remove_button->setObjectName(QStringLiteral("group_tray_remove"));
        remove_button->setAccessibleName(QStringLiteral("Remove ") + qs(name));
        chip_row->addWidget(remove_button, 0, Qt::AlignVCenter);
        chip->setAccessibleName(qs(name) +
                                (host ? QStringLiteral(", host") : QStringLiteral(", make host")));
        row->addWidget(chip);
    }
    // The stretch takes the spare width, which keeps the chips at the left and the start button at
    // the right edge.
    row->addStretch(1);
    RoundedButton* start =
        button(this, QStringLiteral("Start Group Chat"), [this] { start_group_chat(); }, true,
               {{QStringLiteral("padx"), 16}, {QStringLiteral("pady"), 8}});
    start->setObjectName(QStringLiteral("group_tray_start"));
    // The state is set only here, so a change of the selection has to pass through render() to
    // keep the button in step.
    start->configure(QStringLiteral("state"),
                     start_enabled() ? QStringLiteral("normal") : QStringLiteral("disabled"));
    row->addWidget(start, 0, Qt::AlignVCenter);
    start_button_ = start;
}

}  // namespace quellor::ui
