#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "config/json_format.h"
#include "store/conversation_store.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QTimer;
class QWidget;

namespace quellor::ui {

class ChatPage;
class Navigator;
struct Stores;
class UiCallbackGate;
class WindowFrame;

// What the saved-chats page works with; its owner keeps all of it alive longer than the page.
struct ChatsPageContext {
    WindowFrame& frame;
    Navigator& navigator;
    const Stores& stores;
    // Opens the conversations and is asked whether a reply is running.
    ChatPage& chat_page;
};

// The saved-chats page: one card per stored conversation, most recently updated first, with
// open and delete, and a new-chat button; a search field swaps the list for the messages that
// match, searched off the UI thread. Holds only its widget references, forgotten when another
// page replaces it. UI thread.
class ChatsPage : public QObject {
    Q_OBJECT

  public:
    explicit ChatsPage(const ChatsPageContext& context);
    ~ChatsPage() override;

    void show_chats_page();
    // Reads every conversation and re-renders the list when the page is shown.
    void refresh_conversation_list();
    void _render_chats_page_list(const std::vector<config::Json>& conversations);
    void open_saved_conversation(const std::string& conversation_id);
    // Opens the conversation scrolled to the message (the conversation's end when it is gone).
    void open_conversation_at(const std::string& conversation_id, std::int64_t message_id);
    // Moves the conversation to the trash after the confirmation and offers to undo it.
    void delete_saved_conversation(const std::string& conversation_id);
    // Runs the search for the field's text now (typing runs it after a short pause); an empty
    // text shows the saved conversations again.
    void run_search();
    // Whether the list shows search results, for which query, and how many.
    bool showing_search_results() const { return !shown_query_.empty(); }
    const std::string& shown_query() const { return shown_query_; }
    std::size_t search_result_count() const { return shown_hits_; }
    std::string _conversation_updated_label(const config::Json& value) const;
    // Asks for a SillyTavern data folder and imports its characters and chats on a worker,
    // with progress on the page; the list reloads when it is done.
    void import_from_sillytavern();
    bool import_running() const { return import_running_; }
    // Asks for the format and the file (named after the stored `title`, which may be empty), then
    // reads and writes the conversation on a worker.
    void export_saved_conversation(const std::string& conversation_id, const std::string& title);
    // Whether the list is on screen.
    bool list_shown() const;

    QPointer<QLabel> chats_count_label;
    QPointer<QWidget> chats_list_host;
    QPointer<QLineEdit> chats_search_field;
    QPointer<QLabel> chats_section_label;
    QPointer<QWidget> chats_import_row;
    QPointer<QWidget> chats_import_button;
    QPointer<QLabel> chats_import_status;
    QPointer<QProgressBar> chats_import_progress;

  private:
    QWidget* build_card(QWidget* parent, const config::Json& row);
    QWidget* build_search_result(QWidget* parent, const store::SearchHit& hit);
    void render_search_results(const std::string& query, const std::vector<store::SearchHit>& hits);
    bool eventFilter(QObject* watched, QEvent* event) override;
    QWidget* build_import_row(QWidget* parent);
    void show_import_progress();
    // Shows how the import went; chats whose conversations are in the Trash are offered back.
    void finish_import(const std::string& summary, const std::vector<std::string>& failures,
                       const std::vector<std::string>& trashed);
    void offer_trash_restore(const std::string& report, const std::vector<std::string>& trashed);

    WindowFrame& frame_;
    Navigator& navigator_;
    const Stores& stores_;
    ChatPage& chat_page_;
    // An import's progress comes through it; closed before the page goes away.
    std::shared_ptr<UiCallbackGate> gate_;
    std::string opening_conversation_id_;
    std::optional<std::int64_t> opening_message_id_;
    QTimer* search_timer_ = nullptr;
    int search_serial_ = 0;
    std::string shown_query_;
    std::size_t shown_hits_ = 0;
    bool import_running_ = false;
    std::size_t import_done_ = 0;
    std::size_t import_total_ = 0;
};

}  // namespace quellor::ui
