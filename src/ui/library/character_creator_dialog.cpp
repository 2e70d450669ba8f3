/*
 * Fills a caller's dialog with the form for a new character and runs one build at a time from it.
 * The constructor lays out the widgets and routes the button, Enter and Ctrl+Enter to start_build,
 * which gathers the fields into a brief, validates it and hands it to CharacterAuthoring together
 * with `this`. A timer then refreshes the status line until character_build_failed or
 * close_after_success ends the wait. The building_ flag ties these together: it turns away a
 * second start and silences the timer, and set_building changes it along with the progress bar and
 * clock.
 */
#include "ui/library/character_creator_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "authoring/character_builder.h"
#include "config/constants.h"
#include "config/path_text.h"
#include "ui/library/character_authoring.h"
#include "ui/widgets/dialogs.h"
#include "ui/widgets/portrait_loader.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

// Side of the square preview in pixels. It sets both the label's fixed size and the size asked of
// the portrait loader, so the two stay in step.
constexpr int kPreviewSide = 132;

QLabel* heading(QWidget* parent, const QString& text) {
    return label(parent, text, {{QStringLiteral("font"), ui_font(10, true)}});
}

// `wrap` is passed on as a wrap width only when positive. Word wrap is on either way, so a hint
// with 0 breaks at whatever width the layout gives it.
QLabel* hint(QWidget* parent, const QString& text, int wrap = 0) {
    QVariantMap options{{QStringLiteral("fg"), color("muted")},
                        {QStringLiteral("font"), ui_font(9)}};
    if (wrap > 0) {
        options.insert(QStringLiteral("wraplength"), wrap);
    }
    QLabel* widget = label(parent, text, options);
    widget->setWordWrap(true);
    return widget;
}

// A text area of the form's look, `lines` lines high; Tab moves on rather than typing a tab.
QPlainTextEdit* text_area(QWidget* parent, const QString& name, int lines) {
    auto* area = new QPlainTextEdit(parent);
    area->setObjectName(name);
    area->setFont(ui_font(10));
    area->setTabChangesFocus(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    area->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; padding: 8px 10px; }"
                       "QPlainTextEdit:focus { border: 1px solid %3; }")
            .arg(color("input").name(), color("text").name(), color("accent").name()));
    // Read after setFont, because the height depends on the font in use. The extra 16 matches the
    // 8 pixels of padding above and below in the style sheet: 7 lines at a spacing of 16 give 7 *
    // 16 + 16 = 128 pixels.
    const int line_height = area->fontMetrics().lineSpacing();
    area->setFixedHeight(line_height * lines + 16);
    return area;
}

}  // namespace

// `authoring` is kept by reference, so it must outlive this object. The status timer is created
// last and stays stopped until a build starts.
CharacterCreator::CharacterCreator(QDialog* window, CharacterAuthoring& authoring)
    : QObject(window), window_(window), authoring_(authoring) {
    window_->setWindowTitle(
        QStringLiteral("Create Character \u2014 Quellor %1").arg(qs(config::APP_VERSION)));
    window_->resize(820, 820);
    window_->setMinimumSize(740, 700);

    // Constructing the layout with window_ installs it as the dialog's own layout. The rows below
    // are created without a parent and get their owner when addLayout takes them in.
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(4);

    layout->addWidget(label(window_, QStringLiteral("Create a Character"),
                            {{QStringLiteral("font"), ui_font(20, true)}}));
    layout->addWidget(
        label(window_,
              QStringLiteral("No templates or special syntax. Just describe the person naturally."),
              {{QStringLiteral("fg"), color("muted")}}));
    layout->addSpacing(10);

    // Image row.
    auto* image_row = new QHBoxLayout;
    image_row->setSpacing(16);
    preview_ = new QLabel(window_);
    preview_->setObjectName(QStringLiteral("creator_preview"));
    preview_->setFixedSize(kPreviewSide, kPreviewSide);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setFont(ui_font(28, true));
    // Stands in until choose_image has a picture loaded into this label.
    preview_->setText(QStringLiteral("?"));
    preview_->setAccessibleName(QStringLiteral("Character image preview"));
    set_background(preview_, color("panel2"));
    set_foreground(preview_, color("muted2"));
    image_row->addWidget(preview_, 0, Qt::AlignTop);
    auto* image_column = new QVBoxLayout;
    image_column->setSpacing(6);
    image_column->addWidget(heading(window_, QStringLiteral("Character image")));
    file_line_ = hint(window_, QStringLiteral("No image selected"), 520);
    file_line_->setObjectName(QStringLiteral("creator_file_line"));
    file_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    image_column->addWidget(file_line_);
    image_button_ =
        button(window_, QStringLiteral("Choose Image"), [this] { choose_image(); }, false,
               {{QStringLiteral("bg"), color("panel2")},
                {QStringLiteral("pady"), 5},
                {QStringLiteral("takefocus"), true}});
    image_button_->setObjectName(QStringLiteral("creator_image_button"));
    image_column->addWidget(image_button_, 0, Qt::AlignLeft);
    image_column->addStretch(1);
    image_row->addLayout(image_column, 1);
    layout->addLayout(image_row);
    layout->addSpacing(6);

    // Name.
    layout->addWidget(heading(window_, QStringLiteral("Name")));
    name_ = new QLineEdit(window_);
    name_->setObjectName(QStringLiteral("creator_name"));
    name_->setAccessibleName(QStringLiteral("Name"));
    name_->setFont(ui_font(11));
    name_->setFrame(false);
    name_->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; padding: 7px 8px; }"
                       "QLineEdit:focus { border: 1px solid %3; }")
            .arg(color("input").name(), color("text").name(), color("accent").name()));
    layout->addWidget(name_);
    layout->addSpacing(6);

    // Type.
    auto* type_row = new QHBoxLayout;
    type_row->setSpacing(12);
    type_row->addWidget(heading(window_, QStringLiteral("Type")));
    category_ = new QComboBox(window_);
    category_->setObjectName(QStringLiteral("creator_category"));
    category_->setAccessibleName(QStringLiteral("Type"));
    for (const std::string_view category : config::CHARACTER_CATEGORIES) {
        category_->addItem(qs(category));
    }
    // On a list that can't be edited this selects the entry with exactly this text and does
    // nothing if there is none, so the wording has to match an entry of CHARACTER_CATEGORIES.
    category_->setCurrentText(QStringLiteral("Original Character"));
    category_->setMinimumContentsLength(26);
    // With this policy the box takes its width from the 26 characters set above instead of from
    // its longest entry.
    category_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    type_row->addWidget(category_);
    type_row->addStretch(1);
    layout->addLayout(type_row);
    layout->addSpacing(6);

    // Description.
    layout->addWidget(heading(window_, QStringLiteral("Tell Quellor who this person is")));
    description_ = text_area(window_, QStringLiteral("creator_description"), 7);
    description_->setAccessibleName(QStringLiteral("Tell Quellor who this person is"));
    layout->addWidget(description_);
    layout->addWidget(hint(window_, QStringLiteral("A few sentences or paragraphs is enough. "
                                                   "Quellor will infer the hidden details.")));
    layout->addSpacing(6);

    // Scenario ideas.
    layout->addWidget(heading(window_, QStringLiteral("Starting scenarios (optional)")));
    scenarios_ = text_area(window_, QStringLiteral("creator_scenarios"), 5);
    scenarios_->setAccessibleName(QStringLiteral("Starting scenarios (optional)"));
    layout->addWidget(scenarios_);
    layout->addWidget(hint(window_,
                           QStringLiteral("Describe one or more situations in ordinary language. "
                                          "Separate different ideas with --- . Leave this blank "
                                          "and Quellor will create three."),
                           700));

    // Progress and status.
    layout->addSpacing(12);
    progress_ = accent_progress_bar(window_);
    progress_->setObjectName(QStringLiteral("creator_progress"));
    // An equal minimum and maximum of 0 makes Qt show a busy indicator, since a build reports no
    // percentage.
    progress_->setRange(0, 0);
    progress_->hide();
    layout->addWidget(progress_);
    // One line serves three kinds of text: validation problems, the running build status and the
    // failure message. Each replaces the one before.
    status_ = hint(window_, QString(), 700);
    status_->setFont(ui_font(10));
    status_->setObjectName(QStringLiteral("creator_status"));
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
    // Takes up spare height, so the buttons stay at the bottom edge when the window grows.
    layout->addStretch(1);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    RoundedButton* cancel =
        button(window_, QStringLiteral("Cancel"), [this] { window_->close(); }, false,
               {{QStringLiteral("bg"), color("panel2")}, {QStringLiteral("takefocus"), true}});
    cancel->setObjectName(QStringLiteral("creator_cancel"));
    actions->addWidget(cancel);
    create_button_ = button(window_, QStringLiteral("Create Character"), [this] { start_build(); },
                            true, {{QStringLiteral("takefocus"), true}});
    create_button_->setObjectName(QStringLiteral("creator_create"));
    actions->addWidget(create_button_);
    layout->addLayout(actions);

    // Enter in the name line and Ctrl+Enter anywhere build, as the button does.
    connect(name_, &QLineEdit::returnPressed, this, [this] { create_button_->invoke(); });
    // Needed besides the Enter key of the name line, because Enter in the two text areas starts a
    // new line.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), window_);
    connect(shortcut, &QShortcut::activated, this, [this] { create_button_->invoke(); });

    // Each call places its second widget right after its first, so the pairs have to form one
    // unbroken chain in the order of the form.
    QWidget::setTabOrder(image_button_, name_);
    QWidget::setTabOrder(name_, category_);
    QWidget::setTabOrder(category_, description_);
    QWidget::setTabOrder(description_, scenarios_);
    QWidget::setTabOrder(scenarios_, cancel);
    QWidget::setTabOrder(cancel, create_button_);

    status_timer_ = new QTimer(this);
    status_timer_->setInterval(1400);
    connect(status_timer_, &QTimer::timeout, this, [this] { update_status_animation(); });

    // The window may not be active yet; Qt then gives the name line the focus once it becomes
    // active.
    name_->setFocus(Qt::OtherFocusReason);
}

// A cancelled file dialog gives an empty path and leaves an earlier choice in place. Otherwise the
// full path is kept for the brief while the form shows just the file name: "/pictures/mira.png"
// appears as "mira.png".
void CharacterCreator::choose_image() {
    const QString path = dialogs::get_open_file_name(
        window_, QStringLiteral("Choose character image"),
        QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif);;All files (*)"));
    if (path.isEmpty()) {
        return;
    }
    avatar_path_ = path;
    file_line_->setText(QFileInfo(path).fileName());
    image_button_->configure(QStringLiteral("text"), QStringLiteral("Change Image"));
    show_portrait_async(preview_, path, QSize(kPreviewSide, kPreviewSide));
}

// Reads the form afresh on each call, so another try after a failure picks up whatever was edited
// in between.
void CharacterCreator::start_build() {
    // The button, Enter and Ctrl+Enter all end up here, so a repeated press during a build has no
    // effect.
    if (building_) {
        return;
    }
    authoring::CharacterBrief brief;
    brief.name = name_->text().toStdString();
    brief.category = category_->currentText().toStdString();
    brief.description = description_->toPlainText().toStdString();
    brief.raw_scenarios = scenarios_->toPlainText().toStdString();
    // Without a chosen image the brief keeps its default avatar path. toStdString yields UTF-8,
    // and path_from_text turns that into a path.
    if (!avatar_path_.isEmpty()) {
        brief.avatar_path = config::path_from_text(avatar_path_.toStdString());
    }
    brief.preferred_name = authoring_.preferred_name();
    // A returned value is the message to show; an empty optional means the brief is accepted.
    // Nothing has been disabled at this point, so the user can correct the form straight away.
    if (const auto problem = authoring::validate_brief(brief)) {
        status_->setText(QString::fromStdString(*problem));
        return;
    }

    create_button_->configure({{QStringLiteral("text"), QStringLiteral("Building\u2026")},
                               {QStringLiteral("state"), QStringLiteral("disabled")}});
    image_button_->configure(QStringLiteral("state"), QStringLiteral("disabled"));
    // Has to come before the build call. If a failure were reported from within that call,
    // entering the building state afterwards would leave the window waiting for a build that had
    // already ended.
    set_building(true);
    // The brief is moved out and must not be read after this. `this` goes along as the object
    // whose character_build_failed or close_after_success ends the building state.
    authoring_.build_character_definition(this, std::move(brief));
}

// Keeps the flag, the progress bar and the timer in agreement; change building_ through here
// rather than directly.
void CharacterCreator::set_building(bool building) {
    building_ = building;
    progress_->setVisible(building);
    if (building) {
        // The order matters: the clock restarts first so the status text counts from zero for this
        // build, and the direct update shows a text at once instead of after the first 1.4 second
        // interval. That update needs building_ to be set already.
        started_.start();
        update_status_animation();
        status_timer_->start();
    } else {
        status_timer_->stop();
    }
}

// Passes the elapsed time on in seconds: a tick at 4200 ms asks for the text for 4.2. When no
// build is running it stops the timer and leaves the line alone, so a failure message is not
// overwritten.
void CharacterCreator::update_status_animation() {
    if (!building_) {
        status_timer_->stop();
        return;
    }
    status_->setText(QString::fromStdString(
        authoring::build_status_text(static_cast<double>(started_.elapsed()) / 1000.0)));
}

void CharacterCreator::character_build_failed(const QString& message) {
    // Stops the animation before the message is written, so the message stays on show.
    set_building(false);
    status_->setText(QStringLiteral("Character creation failed: %1").arg(message));
    // The image button stays disabled; the inputs and the chosen image stay for another try.
    create_button_->configure({{QStringLiteral("text"), QStringLiteral("Create Character")},
                               {QStringLiteral("state"), QStringLiteral("normal")}});
}

// Closing a dialog may merely hide it, so the timer and progress bar are put to rest first.
void CharacterCreator::close_after_success() {
    set_building(false);
    window_->close();
}

}  // namespace quellor::ui
