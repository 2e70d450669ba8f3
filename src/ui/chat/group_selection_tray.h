#pragma once

#include <functional>
#include <string>

#include <QFrame>

#include "chat/group_chat.h"

namespace quellor::ui {

class RoundedButton;

// The group selection tray along the bottom of a page: the participants being gathered for a
// group chat as chips (click to make host, "×" to remove) and "Start Group Chat", enabled from
// two participants. The selection itself lives in the chat state and survives the tray; pages
// that offer "Group" check boxes add and remove through it. UI thread.
class GroupSelectionTray : public QFrame {
    Q_OBJECT

  public:
    using StartGroupChat = std::function<void(const chat::GroupSnapshot& group)>;

    GroupSelectionTray(QWidget* parent, chat::GroupChat& group, StartGroupChat start);

    // Adds a local character; false when it does not exist or the group is full (then the
    // "Group limit" box has been shown).
    bool add_local(const std::string& character_id);
    // The check box of a character card: removes a selected character, else adds it. Returns
    // the new check state.
    bool toggle_local(const std::string& character_id);
    // The same for a catalog entry; `lookup` and `fetch_portrait` must not block (callers fetch
    // the entry and its portrait beforehand, off the UI thread).
    bool toggle_discover(const std::string& catalog_id, const chat::DiscoverLookup& lookup,
                         const chat::PortraitFetch& fetch_portrait);
    // Whether a participant with this key is selected.
    bool selected(const std::string& key) const;
    void remove(const std::string& key);
    void set_host(const std::string& key);
    bool start_enabled() const;
    // Opens the group chat when at least two are selected.
    void start_group_chat();
    // Redraws from the selection; hidden while nothing is selected.
    void render();

    RoundedButton* start_button() const { return start_button_; }

  Q_SIGNALS:
    // The selection changed through the tray (cards re-check their boxes).
    void selection_changed();

  private:
    chat::GroupChat& group_;
    StartGroupChat start_;
    RoundedButton* start_button_ = nullptr;
};

}  // namespace quellor::ui
