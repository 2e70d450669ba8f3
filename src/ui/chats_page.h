#pragma once

#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "config/json_format.h"

class QLabel;
class QWidget;

namespace quellor::app {
class QuellorApp;
}

namespace quellor::ui {

class ChatPage;

// The saved-chats page: one card per stored conversation, most recently updated first, with
// open and delete, and a new-chat button. Holds only its two widget references, forgotten when
// another page replaces it. UI thread.
class ChatsPage : public QObject {
    Q_OBJECT

  public:
    ChatsPage(app::QuellorApp& app, ChatPage& chat_page);

    void show_chats_page();
    // Reads every conversation and re-renders the list when the page is shown.
    void refresh_conversation_list();
    void _render_chats_page_list(const std::vector<config::Json>& conversations);
    void open_saved_conversation(const std::string& conversation_id);
    void delete_saved_conversation(const std::string& conversation_id);
    std::string _conversation_updated_label(const config::Json& value) const;
    // Whether the list is on screen.
    bool list_shown() const;

    QPointer<QLabel> chats_count_label;
    QPointer<QWidget> chats_list_host;

  private:
    QWidget* build_card(QWidget* parent, const config::Json& row);

    app::QuellorApp& app_;
    ChatPage& chat_page_;
    std::string opening_conversation_id_;
};

}  // namespace quellor::ui
