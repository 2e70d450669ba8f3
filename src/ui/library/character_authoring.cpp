/*
 * Connects the authoring windows to the background runner. A request goes into start_build or
 * start_refine with two callbacks, and each callback posts its result through the shared gate
 * before a widget is touched. A finished build closes its creator and opens a window that offers
 * to chat, view the character or finish; a finished refinement closes its window and opens the
 * character's page. Windows are held in QPointers during the wait, so the user can close them
 * while the work goes on. On destruction the gate closes before the runner goes.
 */
#include "ui/library/character_authoring.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/shell/navigator.h"
#include "ui/shell/window_frame.h"
#include "config/constants.h"
#include "config/text.h"
#include "ui/library/character_creator_dialog.h"
#include "ui/library/character_refine_dialog.h"
#include "ui/widgets/portrait_loader.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui/widgets/ui_callback_gate.h"

namespace quellor::ui {

namespace {

constexpr int kReadyAvatarSide = 104;

// A missing key, a value of another type and an empty string all give the fallback; the type test
// comes before get, which would throw on a non-string. A string of spaces counts as text and is
// returned.
QString text_field(const authoring::CharacterRecord& record, const char* key,
                   const QString& fallback) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) {
        return fallback;
    }
    return QString::fromStdString(it->get<std::string>());
}

// One or two capital letters standing in for a missing portrait.
QString initials_of(const QString& name) {
    QString initials;
    // Empty parts are skipped, so front() is not called on an empty word even when spaces are
    // doubled. "old grey wolf" gives "OG", since the loop stops at the second letter; a name of
    // nothing but spaces gives "?".
    for (const QString& word : name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        initials += word.front().toUpper();
        if (initials.size() == 2) {
            break;
        }
    }
    return initials.isEmpty() ? QStringLiteral("?") : initials;
}

// Gives the runner a store object of its own, copied from the shared one, or a default-built one
// when the pointer is null.
store::CharacterStore store_of(const std::shared_ptr<store::CharacterStore>& characters) {
    return characters ? *characters : store::CharacterStore();
}

}  // namespace

// The gate is a shared pointer so that worker callbacks can hold their own copies, which stay
// valid while this object is being destroyed. It is declared before runner_ and members are
// destroyed in reverse order, so it also lasts through the runner's destruction.
CharacterAuthoring::CharacterAuthoring(QObject* parent, const CharacterAuthoringContext& context)
    : QObject(parent),
      context_(context),
      gate_(std::make_shared<UiCallbackGate>(this)),
      runner_(store_of(context.characters)) {}

CharacterAuthoring::~CharacterAuthoring() {
    // Queued results are dropped from here on; the runner then breaks and joins its workers.
    gate_->close();
}

// Gives an empty string when the setting is missing or is not a string, so a caller needs no type
// check of its own.
std::string CharacterAuthoring::preferred_name() const {
    const auto it = context_.settings.find("user_name");
    return it != context_.settings.end() && it->is_string() ? config::trim(it->get<std::string>())
                                                            : std::string();
}

QDialog* CharacterAuthoring::open_character_creator() {
    QDialog* window = context_.frame.themed_toplevel();
    window->setObjectName(QStringLiteral("character_creator"));
    new CharacterCreator(window, *this);
    window->show();
    return window;
}

QDialog* CharacterAuthoring::open_refine_character(const QString& character_id) {
    std::optional<authoring::CharacterRecord> character;
    // A store that throws is treated like one without the character: both end in the null return
    // below, before a window is made.
    try {
        character = context_.characters->get_character(character_id.toStdString());
    } catch (const std::exception&) {
        character.reset();
    }
    if (!character) {
        return nullptr;
    }
    QDialog* window = context_.frame.themed_toplevel();
    window->setObjectName(QStringLiteral("character_refine"));
    new CharacterRefiner(window, *this, character_id,
                         text_field(*character, "name", QStringLiteral("Character")));
    window->show();
    return window;
}

void CharacterAuthoring::build_character_definition(CharacterCreator* creator,
                                                    authoring::CharacterBrief brief) {
    // The creator is reached through a QPointer that turns null once it is destroyed, and is used
    // in the posted functions alone. The success path still opens the ready window when the
    // creator is gone.
    const QPointer<CharacterCreator> target(creator);
    // The brief is moved into the runner and the model is the one chosen at this moment; with no
    // active model an empty name is passed.
    runner_.start_build(
        std::move(brief), context_.models.active_model.value_or(""),
        [gate = gate_, this, target](const authoring::CharacterRecord& character) {
            // The record is captured by value, since the reference belongs to the runner's call
            // and the posted function runs later. The plain this pointer relies on the destructor
            // closing the gate first.
            gate->post([this, target, character] { character_build_finished(target, character); });
        },
        [gate = gate_, target](const std::string& message) {
            gate->post([target, text = QString::fromStdString(message)] {
                // A failure after the window was closed shows nothing.
                if (target) {
                    target->character_build_failed(text);
                }
            });
        });
}

void CharacterAuthoring::refine_character_definition(
    QDialog* window, const QString& character_id, const QString& instruction,
    std::function<void(const QString&)> on_failed) {
    const QPointer<QDialog> target(window);
    runner_.start_refine(
        character_id.toStdString(), instruction.toStdString(),
        context_.models.active_model.value_or(""),
        [gate = gate_, this, target](const authoring::CharacterRecord& character) {
            // Just the id is taken from the record, so the posted function carries one string. The
            // character's page opens even when the window was closed in the meantime.
            gate->post([this, target, id = text_field(character, "id", QString())] {
                if (target) {
                    target->close();
                }
                context_.navigator.show_character_detail(id);
            });
        },
        [gate = gate_, on_failed = std::move(on_failed)](const std::string& message) {
            // Called without a look at the window, so the handler passed in has to cope with the
            // window being gone.
            gate->post([on_failed, text = QString::fromStdString(message)] { on_failed(text); });
        });
}

QDialog* CharacterAuthoring::character_build_finished(CharacterCreator* creator,
                                                      const authoring::CharacterRecord& character) {
    // Null when the creator was closed and destroyed during the build; the rest goes ahead without
    // it.
    if (creator != nullptr) {
        creator->close_after_success();
    }
    const QString name = text_field(character, "name", QStringLiteral("Character"));
    const QString id = text_field(character, "id", QString());

    QDialog* window = context_.frame.themed_toplevel();
    window->setObjectName(QStringLiteral("character_ready"));
    window->setWindowTitle(
        QStringLiteral("Character Ready \u2014 Quellor %1")
            .arg(QString::fromUtf8(config::APP_VERSION.data(), config::APP_VERSION.size())));
    window->resize(600, 470);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(26, 24, 26, 22);
    layout->setSpacing(8);

    auto* hero = new QHBoxLayout;
    hero->setSpacing(18);
    auto* avatar = new QLabel(window);
    avatar->setObjectName(QStringLiteral("ready_avatar"));
    avatar->setFixedSize(kReadyAvatarSide, kReadyAvatarSide);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setFont(ui_font(26, true));
    // Set before the portrait is asked for, which loads asynchronously, so the square has content
    // during the wait and when there is no path.
    avatar->setText(initials_of(name));
    avatar->setAccessibleName(QStringLiteral("Portrait of %1").arg(name));
    set_background(avatar, color("panel2"));
    set_foreground(avatar, color("muted"));
    try {
        if (const auto path = context_.characters->avatar_path(character)) {
            show_portrait_async(avatar, qs_path(*path), QSize(kReadyAvatarSide, kReadyAvatarSide));
        }
    } catch (const std::exception&) {
        // Initials stay.
    }
    hero->addWidget(avatar, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    QLabel* title = label(window, QStringLiteral("%1 is ready.").arg(name),
                          {{QStringLiteral("font"), ui_font(20, true)}});
    title->setObjectName(QStringLiteral("ready_title"));
    title->setWordWrap(true);
    words->addWidget(title);
    // A wrap length of 410 fits beside the avatar: 600 less side margins of 52, the avatar's 104
    // and the gap of 18 leaves 426.
    words->addWidget(
        label(window,
              QStringLiteral("Quellor built the hidden personality, background, "
                             "conversation style, behavior rules, example dialogue, "
                             "and starting scenarios."),
              {{QStringLiteral("fg"), color("muted")}, {QStringLiteral("wraplength"), 410}}));
    words->addStretch(1);
    hero->addLayout(words, 1);
    layout->addLayout(hero);
    layout->addSpacing(14);

    const auto scenarios = character.find("scenarios");
    // The heading depends on the same test as the list, so an absent, empty or wrongly typed field
    // leaves no title standing alone.
    if (scenarios != character.end() && scenarios->is_array() && !scenarios->empty()) {
        layout->addWidget(label(window, QStringLiteral("Starting scenarios"),
                                {{QStringLiteral("font"), ui_font(10, true)}}));
        int shown = 0;
        for (const auto& scenario : *scenarios) {
            // Of 6 scenarios the first 4 appear, and nothing marks the rest.
            if (shown == 4) {
                break;
            }
            // An entry that is not an object still gets a line, under the general word Scenario,
            // and counts toward the four.
            const QString scenario_title =
                scenario.is_object() ? text_field(scenario, "title", QStringLiteral("Scenario"))
                                     : QStringLiteral("Scenario");
            QLabel* line = label(window, QStringLiteral("\u2022 %1").arg(scenario_title),
                                 {{QStringLiteral("fg"), color("muted")}});
            line->setObjectName(QStringLiteral("ready_scenario"));
            layout->addWidget(line);
            ++shown;
        }
    }
    layout->addStretch(1);

    auto* actions = new QHBoxLayout;
    // The three button handlers hold the window weakly, so one that runs after the window is
    // destroyed skips the close.
    const QPointer<QDialog> self(window);
    // The record and id are copied into the handler, as the caller's reference may end before the
    // click. start_chat_with is read at the click, so one set after this window opened is used.
    RoundedButton* chat = button(window, QStringLiteral("Chat with %1").arg(name),
                                 [this, self, character, id] {
                                     if (self) {
                                         self->close();
                                     }
                                     if (start_chat_with) {
                                         start_chat_with(character);
                                     } else {
                                         context_.navigator.show_character_detail(id);
                                     }
                                 },
                                 true, {{QStringLiteral("takefocus"), true}});
    chat->setObjectName(QStringLiteral("ready_chat"));
    actions->addWidget(chat);
    RoundedButton* view = button(
        window, QStringLiteral("View Character"),
        [this, self, id] {
            if (self) {
                self->close();
            }
            context_.navigator.show_character_detail(id);
        },
        false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    view->setObjectName(QStringLiteral("ready_view"));
    actions->addWidget(view);
    actions->addStretch(1);
    RoundedButton* done = button(
        window, QStringLiteral("Done"),
        [self] {
            if (self) {
                self->close();
            }
        },
        false, {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    done->setObjectName(QStringLiteral("ready_done"));
    actions->addWidget(done);
    layout->addLayout(actions);

    window->show();
    chat->setFocus(Qt::OtherFocusReason);
    return window;
}

}  // namespace quellor::ui
