#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include "chat/chat_session.h"
#include "chat/chat_setup.h"
#include "config/json_format.h"
#include "config/settings.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QWidget;

namespace quellor::ui {

class GroupSelectionTray;
struct ModelChoice;
class Navigator;
class RoundedButton;
struct Stores;
class TranscriptView;
struct TranscriptRow;
class UiCallbackGate;
class WindowFrame;

using config::Json;

// A speaker's portrait in the transcript: a picture file (possibly none) and the initials shown
// without one.
struct SpeakerPortrait {
    std::optional<std::filesystem::path> path;
    QString initials;
};

// What the chat page works with; its owner keeps all of it alive longer than the page.
struct ChatPageContext {
    WindowFrame& frame;
    Navigator& navigator;
    const Stores& stores;
    config::AppSettings& settings;
    // The app's model choice: the page falls back to it and switches it to a conversation's
    // model.
    ModelChoice& models;
};

// The chat page: the chat's set-up (character, scenario, persona), the transcript, the history
// toolbar, the cast strip and the composer, and the conversation engine's view. Lives for the
// whole run and owns the chat state and its ChatSession; its widgets are rebuilt each time the
// page is shown and may vanish whenever another page replaces them. UI thread.
class ChatPage : public QObject, public chat::ChatView {
    Q_OBJECT

  public:
    explicit ChatPage(const ChatPageContext& context);
    ~ChatPage() override;
    ChatPage(const ChatPage&) = delete;
    ChatPage& operator=(const ChatPage&) = delete;

    chat::ChatSession& session() { return *session_; }
    chat::ChatState& state() { return session_->state; }
    const chat::ChatState& state() const { return session_->state; }
    // A reply or draft runs, or the user's message is being stored: the chat cannot be left or
    // changed now.
    bool generating() const { return session_->state.busy(); }

    // ---- Routes
    // Keys: start_character_id, fresh_chat, start_group (group JSON text), conversation_id.
    void show_main_app(const QVariantMap& kwargs = {});
    // A fresh chat with `character_id` (remembered when it exists), or the preferred character.
    void start_new_chat(const std::optional<std::string>& character_id = std::nullopt);
    // Opens the chat page with a new group chat for `group`.
    void start_group_chat(const chat::GroupSnapshot& group);
    // The group selection tray along the bottom of a page (added to `parent`'s layout); it
    // starts group chats on this page.
    GroupSelectionTray* _new_group_tray_host(QWidget* parent);

    // ---- Setting up the chat
    void new_chat(const Json& character = Json(), const Json& persona = Json());
    void new_group_chat(const chat::GroupSnapshot& group);
    void load_conversation(const std::string& conversation_id);
    void cycle_scenario(int delta);
    bool _chat_setup_locked_now() const;
    void _apply_selected_scenario();
    void _render_opening_chat();
    void _update_scenario_carousel();
    Json _default_persona() const;
    Json _preferred_new_chat_character() const;
    void _remember_chat_character(const Json& character);
    Json _hydrate_persona_artwork(const Json& persona,
                                  const std::optional<std::string>& persona_id) const;
    std::optional<std::filesystem::path> _persona_portrait_path(const Json& persona) const;
    // The scenario choices shown and the one selected.
    const std::vector<Json>& scenario_options() const { return _scenario_options; }
    std::size_t scenario_index() const { return _scenario_index; }
    // Whether the page's widgets are on screen.
    bool page_shown() const;
    // Whether a long conversation's messages are still being read (the page works meanwhile;
    // sending and history changes wait for them).
    bool loading_messages() const { return state().loading_messages; }
    // Conversations with more messages than this are read on a worker when opened.
    static constexpr std::int64_t MESSAGES_READ_AT_ONCE = 200;

    // A character saved elsewhere (a new portrait, say): when it is the one talked to, the chat
    // takes the saved record and redraws its turns with it.
    void adopt_saved_character(const Json& saved);

    // ---- Transcript naming
    std::string _message_speaker(const Json& message) const;
    SpeakerPortrait _speaker_portrait_info(const std::string& speaker, const std::string& role);

    // ---- Sending and history
    void send_message();
    void stop_generation();
    void request_group_speaker(const std::string& key);
    void retry_message(std::int64_t message_id);
    void edit_message(std::int64_t message_id);
    void edit_latest_message();
    void delete_message_from_here(std::int64_t message_id);
    void draft_user_message();
    // The open "Edit Message" window, if any.
    QDialog* message_editor() const { return editor_window_; }
    QDialog* character_selector() const { return _chat_selector_window; }

    // ---- The page's widgets (null while the page is not shown)
    QPointer<QLabel> chat_title;
    QPointer<QLabel> character_status;
    QPointer<TranscriptView> chat;
    QPointer<QPlainTextEdit> entry;
    QPointer<RoundedButton> send_button;
    QPointer<QFrame> scenario_frame;
    QPointer<QLabel> scenario_title_label;
    QPointer<QLabel> scenario_setup_label;
    QPointer<RoundedButton> scenario_prev_button;
    QPointer<RoundedButton> scenario_next_button;
    QPointer<QFrame> group_cast_frame;
    QPointer<QWidget> chat_history_toolbar;
    QPointer<RoundedButton> chat_history_back_button;
    QPointer<RoundedButton> chat_history_stop_button;
    QPointer<RoundedButton> chat_history_retry_button;
    QPointer<RoundedButton> chat_write_as_user_button;
    QPointer<RoundedButton> chat_history_edit_button;

    // ---- chat::ChatView
    void write_chat(const std::optional<std::string>& speaker, const std::string& text,
                    const std::optional<std::string>& role) override;
    void follow_hidden_reply(const std::string& conversation_id,
                             const std::optional<std::string>& speaker,
                             const std::string& text) override;
    void _render_message_history() override;
    void _render_active_group_cast() override;
    void _sync_chat_history_toolbar() override;
    void refresh_conversation_list() override;
    void set_send_button(bool enabled, const std::string& text) override;
    void show_chat_title(const std::string& title) override;
    void _set_chat_setup_locked(bool locked) override;
    void open_chat_character_selector() override;
    bool composer_exists() const override;
    std::string composer_text() const override;
    void _set_composer_text(const std::string& text, bool editable) override;
    void set_composer_editable(bool editable) override;
    void append_composer_text(const std::string& text) override;
    void focus_composer() override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    void show_info(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    void _schedule_output_queue_pump(std::chrono::milliseconds delay, bool restart) override;
    void run_store_write(std::function<void()> write,
                         std::function<void(std::exception_ptr)> done) override;
    // Whether a pump run is scheduled.
    bool output_queue_pump_scheduled() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The turn receiving a streamed reply, kept so a rebuilt page can show it again.
    struct StreamingTurn {
        std::optional<std::string> conversation_id;
        std::string speaker;
        std::string role;
        std::string text;
    };

    // Keeps the reply streaming for `conversation_id` (a new turn with a speaker, or text for
    // the turn already kept), so a redraw or a rebuilt page shows all of it.
    void follow_streaming_turn(const std::optional<std::string>& conversation_id,
                               const std::optional<std::string>& speaker, const std::string& role,
                               const std::string& text);

    void build_page(QWidget* host);
    QWidget* build_header(QWidget* parent);
    QFrame* build_scenario_carousel(QWidget* parent);
    QWidget* build_history_toolbar(QWidget* parent);
    QWidget* build_composer(QWidget* parent);
    bool on_enter_pressed(QKeyEvent* event);
    void set_status(const QString& text);
    void process_queue();
    bool activate_model();
    void switch_to_conversation_model(const std::string& conversation_id,
                                      const std::string& model_id);
    void insert_turn(const Json& message, bool streaming);
    // The transcript row of a message, its portrait from the paths resolved for this chat.
    TranscriptRow row_for(const Json& message);
    std::string scenario_key() const;
    // A text of a scenario choice as the user sees it: the card's placeholders filled in.
    std::string scenario_text(const Json& choice, std::string_view key) const;
    // Portrait paths found once per chat set-up, so rendering rows never touches the disk.
    struct PortraitPaths {
        std::optional<std::optional<std::filesystem::path>> user;
        std::optional<std::optional<std::filesystem::path>> character;
        std::map<std::string, std::optional<std::filesystem::path>> participants;
    };
    std::optional<std::filesystem::path> user_portrait_path();
    std::optional<std::filesystem::path> character_portrait_path();
    // A participant's portrait file. A Discover portrait not had when the participant was added
    // is fetched into the portrait cache through its address off the UI thread, and the chat is
    // drawn again when it arrives; initials meanwhile.
    std::optional<std::filesystem::path> participant_portrait_path(
        const chat::GroupParticipant& participant);
    void adopt_participant_portrait(const std::string& portrait_url,
                                    const std::filesystem::path& path);
    // One shared copy of the texts that repeat on every row (role, speaker, portrait path,
    // initials), so a long chat does not hold thousands of copies of each.
    QString interned(const QString& text);
    // The figures line shown under a stored reply ("" for none or when the setting hides it).
    std::string figures_text_for(const Json& message);
    // What a rendered row was built from, to tell whether it can stay.
    std::size_t rendered_stamp(const Json& message);
    // Forgets what was resolved or rendered for the previous chat.
    void forget_chat_view_state();
    // Draws the chat's turns again, unless a reply runs (it redraws them when it ends).
    void redraw_turns();
    // A conversation's identity and messages applied to the state, and the page redrawn.
    void apply_loaded_conversation(const std::string& conversation_id, const Json& conversation,
                                   chat::ConversationIdentity identity,
                                   std::optional<std::vector<Json>> messages);
    // Reads what could not be had at once on a worker; the newest load wins.
    void load_in_background(const std::string& conversation_id, const Json& conversation,
                            bool need_identity, bool need_messages);

    ChatPageContext context_;
    std::vector<Json> _scenario_options;
    std::size_t _scenario_index = 0;
    std::map<std::string, std::size_t> _scenario_index_by_character;
    bool setup_locked_ = false;
    std::optional<StreamingTurn> streaming_turn_;
    PortraitPaths portraits_;
    // Portrait addresses already asked of the portrait cache in this run.
    std::set<std::string> portrait_fetches_;
    QSet<QString> interned_;
    // What the transcript's first rows were built from (message id and a stamp of its text), so
    // a re-render replaces only the rows from the first difference on.
    struct RenderedTurn {
        std::int64_t id = -1;
        std::size_t stamp = 0;
        bool operator==(const RenderedTurn&) const = default;
    };
    std::vector<RenderedTurn> rendered_;
    QPointer<TranscriptView> rendered_view_;
    std::uint64_t load_serial_ = 0;
    QPointer<QDialog> _chat_selector_window;
    QPointer<QDialog> editor_window_;
    QTimer* _output_queue_job = nullptr;
    std::shared_ptr<UiCallbackGate> gate_;
    // Declared last, so destroyed first: its pipeline joins the workers before the rest goes.
    std::unique_ptr<chat::ChatSession> session_;
};

}  // namespace quellor::ui
