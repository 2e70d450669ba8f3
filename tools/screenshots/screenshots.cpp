// Renders each screen, page and dialog of the application to PNG files without a display, so
// the look can be checked on a headless machine. Uses a throwaway data folder.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/quellor_app.h"
#include "ui/shell/window_frame.h"
#include "dev_service/dev_service.h"
#include "ui/chat/chat_page.h"
#include "ui/tools/dialog_parts.h"
#include "ui/widgets/dialogs.h"
#include "ui/shell/guarded_application.h"
#include "ui/online/account_session.h"
#include "ui/online/discover_page.h"
#include "ui/online/review_booth.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui/chat/transcript_view.h"

namespace {

using quellor::app::QuellorApp;

// Sends the pending deferred deletions by hand, because processEvents() alone can leave them
// queued, and then handles the remaining events. One round may post more work, such as a layout
// that leads to a repaint or a widget that deletes its children later, so the pair runs three
// times.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Settles the interface first, so that widgets already replaced are gone and layouts are done
// before grab() renders the widget and its children into a pixmap. An existing file of the same
// name is overwritten. The folder must already exist, since saving a pixmap creates none. Written
// paths go to standard output and failures to standard error.
bool save(QWidget* widget, const QDir& dir, const QString& name) {
    settle();
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "quellor-screenshots: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Buttons in their states, the accent progress bar, a combo box and a scrolling page.
void show_widget_gallery(QuellorApp* app) {
    QWidget* host = app->frame().prepare_app_page(QStringLiteral("Chats"));
    QWidget* page = quellor::ui::make_scrollable_page(host);
    // The cast is unchecked: it relies on make_scrollable_page() giving its page a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(14);
    layout->addWidget(
        quellor::ui::label(page, QStringLiteral("Widget gallery"),
                           {{QStringLiteral("font"), quellor::ui::ui_font(20, true)}}));
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(quellor::ui::button(
        page, QStringLiteral("Primary"), [] {}, true));
    row->addWidget(quellor::ui::button(page, QStringLiteral("Secondary"), [] {}));
    auto* disabled = quellor::ui::button(
        page, QStringLiteral("Disabled"), [] {}, true);
    disabled->configure(QStringLiteral("state"), QStringLiteral("disabled"));
    row->addWidget(disabled);
    auto* hovered = quellor::ui::button(page, QStringLiteral("Under the pointer"), [] {});
    // No real pointer moves over the window, so an enter event is sent by hand to bring up the
    // hover look. sendEvent() delivers at once and does not take ownership, which is why the event
    // can live on the stack.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(hovered, &enter);
    row->addWidget(hovered);
    row->addWidget(quellor::ui::button(
        page, QStringLiteral("\u2715"), [] {}, false,
        {{QStringLiteral("size"), 30}, {QStringLiteral("font"), quellor::ui::symbol_font(10)}}));
    row->addStretch(1);
    layout->addLayout(row);
    auto* bar = quellor::ui::accent_progress_bar(page);
    bar->setRange(0, 100);
    bar->setValue(62);
    layout->addWidget(bar);
    auto* combo = new QComboBox(page);
    combo->addItems({QStringLiteral("Smart Lemon Cookie 7B"), QStringLiteral("Cydonia v4.3 24B")});
    combo->setFixedWidth(280);
    layout->addWidget(combo);
    auto* card = new QFrame(page);
    quellor::ui::set_background(card, quellor::ui::color("panel"));
    card->setFixedHeight(90);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(16, 12, 16, 12);
    card_layout->addWidget(quellor::ui::label(card, QStringLiteral("A card with rounded corners")));
    quellor::ui::_round_frame_corners(card, 14);
    layout->addWidget(card);
    // Thirty lines make the page taller than the window: the 14-pixel gaps between them alone take
    // 29 × 14 = 406 pixels, before any text or the widgets above.
    for (int i = 0; i < 30; ++i) {
        layout->addWidget(quellor::ui::label(
            page, QStringLiteral("Line %1 of a long page that scrolls vertically.").arg(i + 1),
            {{QStringLiteral("fg"), quellor::ui::color("muted")}}));
    }
}

// Runs the UI loop until `done` holds or ten seconds pass.
bool wait_for(const std::function<bool()>& done) {
    // The condition is tested before any event is handled, so one that already holds returns true
    // at once. The time limit is checked between rounds only, so a slow event handler can stretch
    // the wait past ten seconds.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000) {
            return false;
        }
        // Handles what is pending, for about 50 ms at most, and returns early when nothing is
        // left. Timers, network replies and results posted by workers arrive here, so the
        // condition can change while the loop runs.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Signs the development service's owner in through the account window.
bool sign_in_owner(QuellorApp* app, QWidget* root) {
    // The dialog must be open and findable as soon as this call returns, since the lookup below is
    // made once without waiting.
    app->open_account_dialog();
    QDialog* dialog = quellor::ui::find_open_window(root, QStringLiteral("account_dialog"));
    if (dialog == nullptr) {
        return false;
    }
    // The address and password must match the owner set in main()'s service options, or the
    // sign-in is refused.
    dialog->findChild<QLineEdit*>(QStringLiteral("account_email_entry"))
        ->setText(QStringLiteral("owner@screenshots.test"));
    dialog->findChild<QLineEdit*>(QStringLiteral("account_password"))
        ->setText(QStringLiteral("owner-password-1"));
    dialog->findChild<quellor::ui::RoundedButton*>(QStringLiteral("account_submit"))->invoke();
    // The answer comes back through the event loop, so the result is polled. If the account is
    // still unknown after ten seconds, the function returns false and main() leaves out the review
    // pages.
    const bool known = wait_for([app] { return app->account_session().account_known(); });
    // The dialog is looked up again instead of reusing the earlier pointer, because it may have
    // closed and been deleted while events were running.
    if (QDialog* open = quellor::ui::find_open_window(root, QStringLiteral("account_dialog"))) {
        open->close();
    }
    return known;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin when the application object is built, so this has to come
    // first. A value already set by the caller is kept; an empty one counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A throwaway data folder: nothing of the user's is read or changed.
    QTemporaryDir data;
    // The folder and its contents are removed when this object is destroyed. It is declared ahead
    // of the service, the application and the root window, so it outlives them all.
    if (!data.isValid()) {
        std::fprintf(stderr, "quellor-screenshots: no temporary folder\n");
        return 1;
    }
    // Each variable gets its own subfolder, for example HOME becomes "<temporary folder>/HOME".
    // This must happen before the application looks up its data paths.
    for (const char* name : {"APPDATA", "HOME", "XDG_DATA_HOME", "LOCALAPPDATA"}) {
        QDir(data.path()).mkpath(QLatin1String(name));
        qputenv(name, QDir(data.path()).filePath(QLatin1String(name)).toUtf8());
    }
    // The development service on a loopback port, with its sample catalog and queue, for the
    // Discover and review pages.
    quellor::devservice::DevServiceOptions service_options;
    service_options.data_dir =
        (QDir(data.path()).filePath(QStringLiteral("service"))).toStdString();
    // These are the credentials sign_in_owner() types into the account window; change both places
    // together.
    service_options.owner_email = "owner@screenshots.test";
    service_options.owner_password = "owner-password-1";
    service_options.seed = true;
    // The cost of PBKDF2 grows in proportion to this count, so a low number keeps the sign-in
    // short.
    service_options.pbkdf2_iterations = 2000;
    quellor::devservice::DevService service(service_options);
    service.start();
    // The address is asked for once the service has started, and is in the environment before any
    // application object is built.
    qputenv("QUELLOR_ACCOUNT_API_BASE", QByteArray::fromStdString(service.api_base()));

    quellor::ui::GuardedApplication application(argc, argv);
    // The first argument names the output folder; without one, "screenshots" under the working
    // directory is used.
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots"));
    // Making the path "." creates the folder itself with any missing parents, and also succeeds if
    // it is already there.
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "quellor-screenshots: cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    QWidget root;
    auto* app = new QuellorApp(&root, true);
    root.show();

    // A character with scenarios and one saved conversation, for the chat pages.
    app->models().selected_model_id = "lightweight";
    // The stored record is returned, and its id links the conversations and the later character
    // shots to this character.
    const auto mara = app->stores().characters->save_character(
        {{"name", "Mara Quill"},
         {"category", "Adventure"},
         {"summary", "A retired lighthouse keeper who knows every current of the bay."},
         {"opening_message", "The tide is turning. Are you coming aboard?"},
         {"scenarios", quellor::config::Json::array(
                           {{{"id", "dock"},
                             {"title", "Night at the docks"},
                             {"setup",
                              "Lanterns sway over the harbour as the last ferry leaves, "
                              "and Mara waits by the customs house with a map she will "
                              "not explain and a rowing boat tied below."},
                             {"opening_message", "You're late. The ferry left without us."}}})}});
    const std::string mara_id = mara.value("id", "");
    quellor::store::NewConversation fields;
    fields.title = "Where the ferry went";
    fields.character_id = mara_id;
    fields.model_id = "lightweight";
    const std::string conversation = app->stores().conversations->create_conversation(fields);
    app->stores().conversations->append_message(conversation, "assistant",
                                                "You're late. The ferry left without us.");
    app->stores().conversations->append_message(conversation, "user",
                                                "Then we take the rowing boat.",
                                                std::string("user"), std::string("You"));
    app->stores().conversations->append_message(
        conversation, "assistant", "Mara grins and tosses you an oar. \"Row, then. Quietly.\"");
    // A long conversation with a long title: titles on the cards and the transcript's scrollbar.
    quellor::store::NewConversation long_fields = fields;
    // The copy keeps the character and model of the short conversation; only the title changes.
    long_fields.title =
        "The long way round the lighthouse point, past the wrecks and the seal rocks, in the fog "
        "before dawn";
    const std::string long_conversation =
        app->stores().conversations->create_conversation(long_fields);
    // Even numbers are the user's turns and odd ones the replies, so the transcript runs from the
    // user's "Stroke 0" to the assistant's "Stroke 39".
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) {
            app->stores().conversations->append_message(
                long_conversation, "user", "Which way now? Stroke " + std::to_string(i) + ".",
                std::string("user"), std::string("You"));
        } else {
            app->stores().conversations->append_message(
                long_conversation, "assistant",
                "Left of the bell buoy, and keep the light on your "
                "shoulder. Stroke " +
                    std::to_string(i) + ".");
        }
    }
    // Signing in happens once, before the first shot, and the session then lasts through both
    // window sizes.
    const bool signed_in = sign_in_owner(app, &root);

    // The name is the file name without its extension, and show brings the screen up in the shared
    // root window. The window is saved after show returns, even if it returned early, in which
    // case the picture holds whatever was on screen before.
    struct Shot {
        const char* name;
        std::function<void()> show;
    };
    const QString character = QString::fromStdString(mara_id);
    // Order matters: the shots run one after another in the same window, and some build on the
    // state left by an earlier one.
    const std::vector<Shot> shots = {
        {"01-start", [app] { app->show_starting_screen(); }},
        {"02-engine-problem",
         [app] {
             app->show_engine_error(QStringLiteral("Quellor found Ollama but could not start it."));
         }},
        {"03-engine-setup", [app] { app->show_engine_setup(); }},
        {"04-model-setup", [app] { app->show_model_setup_choice(); }},
        {"05-chats", [app] { app->show_chats_page(); }},
        {"05b-new-chat", [app, mara_id] { app->start_new_chat(mara_id); }},
        {"05c-chat",
         [app, conversation] {
             app->show_main_app(
                 {{QStringLiteral("conversation_id"), QString::fromStdString(conversation)}});
         }},
        {"05d-long-chat",
         [app, long_conversation] {
             app->show_main_app(
                 {{QStringLiteral("conversation_id"), QString::fromStdString(long_conversation)}});
             // The messages load after the page is shown, so the key press below must wait until
             // the list is filled.
             wait_for([app] { return !app->chat_page().loading_messages(); });
             // The transcript as the keyboard leaves it: the current message ringed.
             app->root()->activateWindow();
             // Activation takes effect through the event loop, and a widget only receives keyboard
             // focus inside an active window, so events are handled before setFocus().
             settle();
             // The Tab reason marks the focus as coming from the keyboard, and the Up key that
             // follows moves to a message.
             app->chat_page().chat->setFocus(Qt::TabFocusReason);
             QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
             QCoreApplication::sendEvent(app->chat_page().chat, &up);
         }},
        {"06-characters",
         [app, &root] {
             app->show_characters_page();
             // The library is read on a worker: the shot waits for its cards.
             wait_for([&root] {
                 return root.findChild<QWidget*>(QStringLiteral("character_card")) != nullptr;
             });
         }},
        {"06b-character-detail", [app, character] { app->show_character_detail(character); }},
        {"07-personas", [app] { app->show_personas_page(); }},
        {"07b-personas-one",
         [app] {
             // The persona is saved before the page is opened, so that the page has it to list.
             app->stores().personas->save_persona(
                 {{"name", "Ada"},
                  {"pronouns", "she/her"},
                  {"appearance", "Tall, weathered, with a brass spyglass on a chain."}});
             app->show_personas_page();
         }},
        {"08-discover",
         [app] {
             app->show_discover_page();
             wait_for([app] { return !app->discover_page().shown_entries().empty(); });
         }},
        {"08b-discover-entry",
         [app, &root] {
             // Uses the entries loaded by the preceding discover shot. With none there is no entry
             // to open, and the step ends without waiting.
             const auto& entries = app->discover_page().shown_entries();
             if (entries.empty()) {
                 return;
             }
             app->show_discover_character(
                 QString::fromStdString(entries.front().value("catalog_id", std::string())));
             // The action widget belongs to the opened entry, so finding it shows that the details
             // have been drawn.
             wait_for([&root] {
                 return root.findChild<QWidget*>(QStringLiteral("discover_entry_action")) !=
                        nullptr;
             });
         }},
        {"08c-review",
         [app, signed_in] {
             // Without a signed-in owner the step returns straight away instead of waiting ten
             // seconds for a signal.
             if (!signed_in) {
                 return;
             }
             bool rendered = false;
             // Connected before the page is shown, so that a signal sent during the call is not
             // missed. The handler writes to a local variable by reference, so it must be
             // disconnected before this lambda returns.
             const auto connection =
                 QObject::connect(&app->review_booth(), &quellor::ui::ReviewBooth::detail_rendered,
                                  [&rendered] { rendered = true; });
             app->show_review_submissions_page();
             wait_for([&rendered] { return rendered; });
             QObject::disconnect(connection);
         }},
        {"08d-review-empty",
         [app, signed_in] {
             if (!signed_in) {
                 return;
             }
             bool rendered = false;
             // The filter is set before the page is shown so that the queue is drawn with it. This
             // step waits for the queue and not for a submission's detail, as a list with no
             // submissions has none to open.
             app->review_booth().review_status_filter = QStringLiteral("rejected");
             const auto connection =
                 QObject::connect(&app->review_booth(), &quellor::ui::ReviewBooth::queue_rendered,
                                  [&rendered] { rendered = true; });
             app->show_review_submissions_page();
             wait_for([&rendered] { return rendered; });
             QObject::disconnect(connection);
         }},
        {"09-widgets", [app] { show_widget_gallery(app); }},
    };
    // Each screen at a small and a large window.
    const std::pair<const char*, QSize> sizes[] = {{"small", {980, 650}}, {"large", {1600, 1000}}};
    bool ok = true;
    for (const auto& [size_name, size] : sizes) {
        const QDir folder(out.filePath(QLatin1String(size_name)));
        // save() needs the folder to exist. A picture ends up at a path such as
        // "small/05-chats.png" under the output folder.
        out.mkpath(QLatin1String(size_name));
        root.resize(size);
        for (const Shot& shot : shots) {
            shot.show();
            // save() stands on the left of && so that it still runs after an earlier failure; one
            // bad file marks the run as failed but does not stop the other pictures.
            ok = save(&root, folder, QLatin1String(shot.name)) && ok;
        }
    }

    // The tool windows and a question box.
    const QDir windows(out.filePath(QStringLiteral("windows")));
    out.mkpath(QStringLiteral("windows"));
    // Each name serves twice: as the object name by which the open window is found, and as the
    // name of its picture.
    const std::pair<const char*, std::function<void()>> tools[] = {
        {"settings_dialog", [app] { app->open_settings(); }},
        {"local_status_dialog", [app] { app->open_local_status(); }},
        {"trust_center", [app] { app->open_trust_center(); }},
        {"account_dialog", [app] { app->open_account_dialog(); }},
    };
    for (const auto& [name, open] : tools) {
        open();
        QDialog* window = nullptr;
        // A window may appear only after some events have run, so it is looked up until found. One
        // that does not turn up within ten seconds is passed over.
        wait_for([&] {
            window = quellor::ui::find_open_window(&root, QLatin1String(name));
            return window != nullptr;
        });
        if (window != nullptr) {
            ok = save(window, windows, QLatin1String(name)) && ok;
            // Closed before the next tool opens, so the windows do not pile up.
            window->close();
        }
    }
    // The question below blocks until it is answered, so the picture has to be arranged
    // beforehand. The zero timer fires inside the box's own event loop, where the box is the
    // active modal widget; closing it lets the call return. The references captured here stay
    // valid because main() is still waiting in that call.
    QTimer::singleShot(0, &root, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            ok = save(box, windows, QStringLiteral("message_box")) && ok;
            box->close();
        }
    });
    // The answer is ignored, so the character is not deleted.
    quellor::ui::dialogs::ask_yes_no(&root, QStringLiteral("Delete character"),
                                     QStringLiteral("Delete Mara Quill?"));
    service.stop();
    // The exit code is 1 if any picture could not be written.
    return ok ? 0 : 1;
}
