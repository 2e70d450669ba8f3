#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include "app/quellor_app.h"
#include "app_fixture.h"
#include "config/model_choices.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chats_page.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/rounded_button.h"
#include "ui/chat/transcript_view.h"
#include "ui_test_helpers.h"

namespace quellor::testing {

using config::Json;

// The real controller on a fake engine that has the lightweight model installed and chosen;
// tests open the pages they need. Message boxes are scripted and recorded.
struct ChatAppFixture : AppOnFakeEngine {
    ChatAppFixture()
        : AppOnFakeEngine({config::find_model_choice("lightweight")->model}, "lightweight") {
        ui::dialogs::script({});
        ui::dialogs::clear_shown();
        root->resize(1240, 780);
    }
    ~ChatAppFixture() {
        engine.stop();  // cuts silent replies short so workers finish
        root.reset();
        flush_deletions();
    }
    ChatAppFixture(const ChatAppFixture&) = delete;
    ChatAppFixture& operator=(const ChatAppFixture&) = delete;

    ui::ChatPage& page() { return app->chat_page(); }
    chat::ChatState& state() { return app->chat_page().state(); }
    ui::TranscriptView* transcript() { return page().chat; }

    Json character(const std::string& name, Json extra = Json::object()) {
        Json record{{"name", name}};
        for (const auto& [key, value] : extra.items()) {
            record[key] = value;
        }
        return app->stores().characters->save_character(record);
    }
    static Json scenario(const std::string& id, const std::string& title,
                         const std::string& setup = "", const std::string& opening = "") {
        return Json{{"id", id}, {"title", title}, {"setup", setup}, {"opening_message", opening}};
    }

    // The transcript's rows as "T:{speaker}:{text}" and "N:{text}".
    QStringList rows() {
        QStringList out;
        ui::TranscriptView* view = transcript();
        for (int i = 0; view != nullptr && i < view->row_count(); ++i) {
            const ui::TranscriptRow* row = view->row_at(i);
            out << (row->kind == ui::TranscriptRow::Kind::Notice
                        ? QStringLiteral("N:") + row->text
                        : QStringLiteral("T:") + row->speaker + QStringLiteral(":") + row->text);
        }
        return out;
    }
    std::vector<Json> stored() {
        return state().current_conversation_id
                   ? app->stores().conversations->load_messages(*state().current_conversation_id)
                   : std::vector<Json>{};
    }
    void type(const QString& text) { page().entry->setPlainText(text); }
    // Presses Return in the composer and lets a sent message be stored (off the UI thread);
    // false when it is still being stored at the deadline.
    bool press_enter(Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(page().entry.data(), Qt::Key_Return, modifiers);
        return QTest::qWaitFor([&] { return !state().saving_text; }, 15000);
    }
    // Types and sends, then waits until the reply is stored and shown.
    bool send_and_wait(const QString& text) {
        type(text);
        press_enter();
        return wait_idle();
    }
    bool wait_idle(int timeout_ms = 15000) {
        return QTest::qWaitFor([&] { return !page().generating(); }, timeout_ms);
    }
    // A reply that stays silent until the engine stops.
    static fakes::ChatScript silent_reply() {
        fakes::ChatScript script;
        script.fragments = {"late"};
        script.delay_before_first = std::chrono::seconds(60);
        return script;
    }
    static fakes::ChatScript reply(std::vector<std::string> fragments,
                                   std::chrono::milliseconds between = {}) {
        fakes::ChatScript script;
        script.fragments = std::move(fragments);
        script.delay_between = between;
        return script;
    }
    bool button_enabled(ui::RoundedButton* button) { return button && !button->disabled(); }
    QStringList shown_titles() {
        QStringList titles;
        for (const auto& shown : ui::dialogs::shown()) {
            titles << shown.title;
        }
        return titles;
    }
};

}  // namespace quellor::testing
