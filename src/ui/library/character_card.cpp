/*
 * Turns character records into card data and draws that data as cards. local_card_data and
 * discover_card_data flatten JSON into a CharacterCardData; the CharacterCard constructor builds
 * portrait, overlays and text from it and fixes the height of the text body. On a resize the card
 * moves its overlays, while the portrait works out its new height and asks the shared cache for a
 * picture of that size when it is painted. height_for_width repeats the same sums without a
 * layout, so a grid can place a card before it is shown.
 */
#include "ui/library/character_card.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "chat/character_cards.h"
#include "chat/record_text.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

using chat::record_field;
using chat::value_text;

// How long a portrait waits after the last resize step before it asks for its new size.
constexpr int kResizeSettleMs = 150;

// A label drawn on a rounded pill of its own colour: painted rather than styled, so hundreds
// of cards do not each parse a style sheet.
class PillLabel : public QLabel {
  public:
    PillLabel(QWidget* parent, const QString& text, const QColor& background, int radius)
        : QLabel(text, parent), background_(background), radius_(radius) {
        // Badge and tag text comes from records, so plain text keeps angle brackets in it from
        // being read as markup.
        setTextFormat(Qt::PlainText);
        setAttribute(Qt::WA_TranslucentBackground);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before QLabel opens its own: Qt allows one active
            // painter on a widget at a time.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(background_);
            // A corner cannot be rounder than half the height: radius 8 on a pill 14 high becomes
            // 7, which gives half-circle ends. Radius 0, which the tags use, leaves square
            // corners.
            const qreal r = std::min<qreal>(radius_, height() / 2.0);
            painter.drawRoundedRect(QRectF(rect()), r, r);
        }
        QLabel::paintEvent(event);
    }

  private:
    QColor background_;
    int radius_;
};

QLabel* make_badge(QWidget* parent, const CardBadge& badge) {
    auto* pill = new PillLabel(parent, badge.text.toUpper(),
                               color(badge.accent ? "accent_soft" : "panel3"), 8);
    pill->setObjectName(QStringLiteral("card_badge"));
    pill->setFont(ui_font(7, true));
    set_foreground(pill, color(badge.accent ? "accent" : "muted"));
    pill->setContentsMargins(6, 3, 6, 3);
    return pill;
}

QLabel* make_tag(QWidget* parent, const QString& tag) {
    // card_clean_text takes a JSON value, so the tag is wrapped in one first.
    auto* pill = new PillLabel(
        parent, qs(chat::card_clean_text(config::Json(tag.toStdString()), 22)), color("panel3"), 0);
    pill->setObjectName(QStringLiteral("card_tag"));
    pill->setFont(ui_font(8));
    set_foreground(pill, color("muted"));
    pill->setContentsMargins(7, 3, 7, 3);
    return pill;
}

// Overlays sit on the portrait; clicks on them (other than on the box) reach the card.
QWidget* make_overlay(QWidget* parent, int pad_x, int pad_y) {
    // A plain QWidget ignores mouse presses, and Qt then offers them to its parent. The overlay
    // itself is in no layout, so place_overlays has to size and position it.
    auto* overlay = new QWidget(parent);
    set_background(overlay, color("panel2"));
    auto* row = new QHBoxLayout(overlay);
    row->setContentsMargins(pad_x, pad_y, pad_x, pad_y);
    row->setSpacing(5);
    return overlay;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Portrait

CardPortrait::CardPortrait(QWidget* parent, const QString& image_path, const QString& initials)
    : QWidget(parent),
      path_(image_path),
      initials_(initials.isEmpty() ? QStringLiteral("?") : initials) {
    setObjectName(QStringLiteral("card_portrait"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A starting height; the first resize sets the one that follows from the width.
    setFixedHeight(360);
    setMinimumWidth(0);
    // Qt does not clear the area before painting, so paintEvent has to fill the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(QStringLiteral("Portrait"));
    settle_.setSingleShot(true);
    settle_.setInterval(kResizeSettleMs);
    // The wait is over: a repaint lets paintEvent ask for the picture at the final size.
    connect(&settle_, &QTimer::timeout, this, [this] { update(); });
}

// The height is 1.25 times the width, cut to whole pixels, and widths under 180 count as 180: 275
// gives 343, and 100 gives 225. It needs no portrait object, so the card can use it for widths it
// does not have yet.
int CardPortrait::height_for(int width) {
    const int w = std::max(180, width);
    return std::max(225, static_cast<int>(w * 1.25));
}

QSize CardPortrait::target_size() const {
    // Until a layout has given a real width, 300 is assumed.
    const int w = std::max(180, width() > 1 ? width() : 300);
    return {w, height_for(w)};
}

bool CardPortrait::showing_picture() const {
    // True for a picture of the current size with no resize wait running; an older picture drawn
    // scaled does not count.
    return !exact_.isNull() && exact_.size() == rendered_ && !settle_.isActive();
}

void CardPortrait::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const QSize target = target_size();
    if (target == rendered_) {
        return;
    }
    const bool first = rendered_.isEmpty();
    // Must be updated before setFixedHeight: that call can resize the widget again at once, and
    // the nested event then finds the same target, which depends on the width alone, and returns.
    rendered_ = target;
    if (height() != target.height()) {
        setFixedHeight(target.height());
    }
    // The first size is asked for at once; later ones once the resizing stops.
    if (!first && !exact_.isNull()) {
        // Each resize step restarts the timer, so a long drag leads to one request, 150 ms after
        // its last step. Until then the old picture is drawn scaled.
        settle_.start();
    }
}

void CardPortrait::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color("panel2"));
    QImage picture;
    if (!path_.isEmpty() && !rendered_.isEmpty()) {
        // A picture is wanted when there is none or when it has an older size, but not during the
        // resize wait. A portrait without a picture does not start that wait, so it can ask
        // straight away.
        if (exact_.isNull() || exact_.size() != rendered_) {
            if (!settle_.isActive()) {
                // Painted means on screen: only visible cards ever ask for their picture.
                QPointer<CardPortrait> self(this);
                // A picture that is ready is used at once. The callback stores nothing: it asks
                // for a repaint, which comes through this request again. The QPointer covers a
                // callback that arrives after the portrait is gone.
                const std::optional<QImage> ready = PictureCache::instance().request(
                    path_, rendered_, PictureShape::Upright, this, [self](const QImage&) {
                        if (self) {
                            self->update();
                        }
                    });
                if (ready && !ready->isNull()) {
                    exact_ = *ready;
                }
            }
        }
        // A picture of the old size can still be scaled, so it is preferred; without one, whatever
        // any_ready has for this path is tried before the initials.
        picture = exact_.isNull() ? PictureCache::instance().any_ready(path_, PictureShape::Upright)
                                  : exact_;
    }
    if (!picture.isNull()) {
        // A picture of the right size is copied pixel for pixel, so the cost of smooth scaling
        // falls on mismatches alone.
        if (picture.size() == size()) {
            painter.drawImage(0, 0, picture);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint(0, 0), size()), picture);
        }
        return;
    }
    painter.setPen(color("steel"));
    painter.setFont(ui_font(30, true));
    painter.drawText(rect(), Qt::AlignCenter, initials_);
}

// ---------------------------------------------------------------------------------------------
// Card

CharacterCard::CharacterCard(QWidget* parent, CharacterCardData data)
    : ClickableFrame(parent), data_(std::move(data)) {
    setObjectName(QStringLiteral("character_card"));
    setCommand(data_.open);
    set_background(this, color("panel"));
    // Filled in before the labels and accessible names below take their text from it.
    if (data_.name.isEmpty()) {
        data_.name = QStringLiteral("Unnamed");
    }
    setAccessibleName(data_.name);
    setAccessibleDescription(data_.hook);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);  // inside the outline
    column->setSpacing(0);

    portrait_ = new CardPortrait(this, data_.portrait_path, data_.initials);
    column->addWidget(portrait_);

    left_overlay_ = make_overlay(portrait_, 4, 4);
    for (const CardBadge& badge : data_.badges) {
        // An empty text would give an empty pill, so it is skipped; if no badge is left, the
        // overlay is hidden below.
        if (badge.text.isEmpty()) {
            continue;
        }
        QLabel* pill = make_badge(left_overlay_, badge);
        left_overlay_->layout()->addWidget(pill);
        badges_.append(pill);
    }
    left_overlay_->setVisible(!badges_.isEmpty());

    // Without a callback no box is made, which is why set_group_checked and place_overlays test
    // their pointers for null.
    if (data_.group_toggle) {
        right_overlay_ = make_overlay(portrait_, 5, 4);
        group_box_ = new QCheckBox(QStringLiteral("Group"), right_overlay_);
        group_box_->setObjectName(QStringLiteral("card_group_box"));
        group_box_->setFont(ui_font(8));
        group_box_->setCursor(Qt::PointingHandCursor);
        QPalette palette = group_box_->palette();
        palette.setColor(QPalette::WindowText, color("muted"));
        palette.setColor(QPalette::Base, color("panel3"));
        palette.setColor(QPalette::Window, color("panel2"));
        group_box_->setPalette(palette);
        group_box_->setAccessibleName(QStringLiteral("Add %1 to a group chat").arg(data_.name));
        group_box_->setChecked(data_.group_checked);
        // Unlike toggled, clicked is not sent by setChecked. Qt has already flipped the box by
        // this point, so the callback's answer has the last word: if it returns false, a tick just
        // made is taken off again.
        connect(group_box_, &QCheckBox::clicked, this, [this] {
            const bool checked = data_.group_toggle ? data_.group_toggle() : false;
            set_group_checked(checked);
        });
        right_overlay_->layout()->addWidget(group_box_);
    }

    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("card_body"));
    auto* text = new QVBoxLayout(body);
    text->setContentsMargins(14, 11, 14, 12);
    text->setSpacing(0);
    name_label_ =
        label(body, data_.name,
              {{QStringLiteral("font"), ui_font(14, true)}, {QStringLiteral("wraplength"), 300}});
    name_label_->setObjectName(QStringLiteral("card_name"));
    text->addWidget(name_label_);
    creator_label_ =
        label(body, data_.creator_line,
              {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted")}});
    creator_label_->setObjectName(QStringLiteral("card_creator"));
    text->addWidget(creator_label_);
    text->addSpacing(7);
    hook_label_ =
        label(body, data_.hook,
              {{QStringLiteral("font"), ui_font(9)}, {QStringLiteral("wraplength"), 300}});
    hook_label_->setObjectName(QStringLiteral("card_hook"));
    text->addWidget(hook_label_);

    if (!data_.tags.isEmpty()) {
        text->addSpacing(8);
        auto* tag_row = new QHBoxLayout();
        tag_row->setContentsMargins(0, 0, 0, 0);
        tag_row->setSpacing(5);
        // Of 5 tags the first 3 are shown; mid also copes with a list shorter than three.
        for (const QString& tag : data_.tags.mid(0, 3)) {
            QLabel* pill = make_tag(body, tag);
            tag_row->addWidget(pill);
            tags_.append(pill);
        }
        tag_row->addStretch(1);
        text->addLayout(tag_row);
    }
    if (!data_.signals.isEmpty()) {
        text->addSpacing(9);
        signals_label_ =
            label(body, data_.signals,
                  {{QStringLiteral("font"), ui_font(8)}, {QStringLiteral("fg"), color("muted2")}});
        signals_label_->setObjectName(QStringLiteral("card_signals"));
        text->addWidget(signals_label_);
    }
    if (data_.chat) {
        text->addSpacing(9);
        auto* actions = new QHBoxLayout();
        actions->setContentsMargins(0, 0, 0, 0);
        actions->addStretch(1);
        chat_button_ = button(body, QStringLiteral("Chat"), data_.chat, false,
                              {{QStringLiteral("bg"), color("panel2")},
                               {QStringLiteral("padx"), 11},
                               {QStringLiteral("pady"), 4},
                               {QStringLiteral("font"), ui_font(9, true)}});
        chat_button_->setObjectName(QStringLiteral("card_chat_button"));
        chat_button_->setAccessibleName(QStringLiteral("Chat with %1").arg(data_.name));
        actions->addWidget(chat_button_);
        text->addLayout(actions);
    }
    // Takes up the space that short texts leave, so the rows stay at the top of the fixed body.
    text->addStretch(1);
    // Room for two lines of name and four of hook; shorter text leaves the space below.
    const auto lines = [](const QLabel* l, int count) {
        // The 2 extra pixels are added once per label, not per line: two lines with a spacing of
        // 22 give 46.
        return l->fontMetrics().lineSpacing() * count + 2;
    };
    // Adds up the margins and gaps of the layout above: 11 and 12 at top and bottom, 7 before the
    // hook, then 8 before the tags and 9 each before signals and chat button. A change there has
    // to be made here too, or the fixed body no longer fits its rows. The length of the text plays
    // no part; fonts and the optional rows present do.
    body_height_ =
        11 + 12 + lines(name_label_, 2) + lines(creator_label_, 1) + 7 + lines(hook_label_, 4);
    if (!tags_.isEmpty()) {
        body_height_ += 8 + tags_.front()->sizeHint().height();
    }
    if (signals_label_ != nullptr) {
        body_height_ += 9 + lines(signals_label_, 1);
    }
    if (chat_button_ != nullptr) {
        body_height_ += 9 + chat_button_->sizeHint().height();
    }
    body->setFixedHeight(body_height_);
    column->addWidget(body, 1);

    set_outline("border");
}

void CharacterCard::set_group_checked(bool checked) {
    data_.group_checked = checked;
    if (group_box_ != nullptr) {
        // The box's own clicked handler comes through here, so signals are blocked while the box
        // is brought into line with data_.
        const QSignalBlocker block(group_box_);
        group_box_->setChecked(checked);
    }
}

// Needs no layout, so CardGrid can ask about a width before using it: at 277 the portrait is 275
// wide and 343 high, and the card is 2 + 343 + body_height_.
int CharacterCard::height_for_width(int width) const {
    // 1 pixel of outline on each side.
    return 2 + CardPortrait::height_for(width - 2) + body_height_;
}

void CharacterCard::set_outline(const char* colour_key) {
    // Starts from the current palette so that the other roles are kept. A plain box frame is drawn
    // in WindowText, which makes that role the outline colour.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color(colour_key));
    setPalette(palette);
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);
    update();
}

void CharacterCard::enterEvent(QEnterEvent* event) {
    ClickableFrame::enterEvent(event);
    set_outline("accent");
}

void CharacterCard::leaveEvent(QEvent* event) {
    ClickableFrame::leaveEvent(event);
    // Moving onto a child such as the chat button does not count as leaving, so the accent outline
    // stays while the pointer is anywhere on the card.
    set_outline("border");
}

void CharacterCard::resizeEvent(QResizeEvent* event) {
    ClickableFrame::resizeEvent(event);
    place_overlays();
}

void CharacterCard::place_overlays() {
    if (left_overlay_ != nullptr) {
        // Sized to its contents first, since no layout does it.
        left_overlay_->adjustSize();
        left_overlay_->move(10, 10);
        left_overlay_->raise();
    }
    if (right_overlay_ != nullptr) {
        right_overlay_->adjustSize();
        // Keeps 10 pixels free at the right edge: a 60 wide overlay on a 275 wide portrait goes to
        // x 205. On a very narrow portrait it stops at 10 instead of running off the left side.
        right_overlay_->move(std::max(10, portrait_->width() - right_overlay_->width() - 10), 10);
        right_overlay_->raise();
    }
}

// ---------------------------------------------------------------------------------------------
// Grid

int _market_card_column_count(const QWidget* widget) {
    const QWidget* window = widget != nullptr ? widget->window() : nullptr;
    // 1600 is assumed when there is no widget or its window has no real size yet, so a column
    // count can be had before the first show.
    const int width = window != nullptr && window->width() > 1 ? window->width() : 1600;
    return chat::card_column_count(width);
}

void _market_card_prepare_grid(QGridLayout* grid, int columns) {
    // Covers three columns even when fewer are used: with 1 column, the second and third get
    // stretch 0 and claim no share of the spare width.
    for (int c = 0; c < std::max(columns, 3); ++c) {
        grid->setColumnStretch(c, c < columns ? 1 : 0);
    }
}

void place_market_card(QGridLayout* grid, QWidget* card, int index, int columns) {
    // Guards the division below. Cards fill row by row, so index 5 in 4 columns goes to row 1,
    // column 1.
    const int n = std::max(1, columns);
    grid->addWidget(card, index / n, index % n);
}

// ---------------------------------------------------------------------------------------------
// Card data

CharacterCardData local_card_data(const config::Json& character, const QString& portrait_path) {
    CharacterCardData data;
    // An empty name is left for CharacterCard to replace; the initials further down are still
    // taken from the empty text, with a question mark as fallback.
    data.name = qs(value_text(record_field(character, "name")));
    const config::Json& publishing = record_field(character, "publishing");
    std::string creator = value_text(record_field(publishing, "creator_handle"));
    if (creator.empty()) {
        creator = "Quellor";
    }
    data.creator_line =
        QStringLiteral("by ") + qs(chat::card_clean_text(config::Json(creator), 40));
    data.hook = qs(chat::card_hook(character));
    std::string category = value_text(record_field(character, "category"));
    // card_tags is given a category in each case, so a record without one is passed on as Other.
    if (category.empty()) {
        category = "Other";
    }
    for (const std::string& tag : chat::card_tags(character, category)) {
        data.tags.append(qs(tag));
    }
    data.badges.push_back({QStringLiteral("Local"), true});
    const QString status = qs(chat::publication_status_text(character));
    // The comparison ignores case, so "private" adds nothing either, while other statuses get a
    // second, plain badge. An empty status is added too, but CharacterCard skips badges without
    // text.
    if (status.compare(QStringLiteral("Private"), Qt::CaseInsensitive) != 0) {
        data.badges.push_back({status, false});
    }
    data.portrait_path = portrait_path;
    data.initials = initials_of(data.name, QStringLiteral("?"));
    // The open, chat and group callbacks are not set here, which leaves them to the caller.
    return data;
}

CharacterCardData discover_card_data(const DiscoverCardInput& input) {
    const config::Json& item = input.item;
    // Points into input, so it is good for as long as input lives. Null means there is no local
    // copy, and the choices of hook, badge, portrait and initials turn on that.
    const config::Json* local = input.local_character ? &*input.local_character : nullptr;
    CharacterCardData data;
    data.name = qs(value_text(record_field(item, "name")));
    std::string creator = value_text(record_field(item, "creator_handle"));
    if (creator.empty()) {
        creator = "Unknown";
    }
    data.creator_line =
        QStringLiteral("by ") + qs(chat::card_clean_text(config::Json(creator), 44));
    const std::string summary = value_text(record_field(item, "summary"));
    // The local copy supplies the hook when there is one; the listing's summary is passed along in
    // both cases.
    data.hook = qs(chat::card_hook(local != nullptr ? *local : item, summary));
    std::string category = value_text(record_field(item, "category"));
    if (category.empty()) {
        category = "Other";
    }
    for (const std::string& tag : chat::card_tags(item, category)) {
        data.tags.append(qs(tag));
    }
    // These two badges share one place: an item marked as both shows Local Preview alone.
    // Installed is decided separately and can follow either.
    if (config::is_truthy(record_field(item, "local_preview"))) {
        data.badges.push_back({QStringLiteral("Local Preview"), false});
    } else if (config::is_truthy(record_field(item, "founding"))) {
        data.badges.push_back({QStringLiteral("Founding"), true});
    }
    if (local != nullptr) {
        data.badges.push_back({QStringLiteral("Installed"), false});
    }
    data.signals = qs(chat::card_signals(record_field(item, "stats")));
    // With a local copy its own portrait path is taken even when empty; the cached path is not
    // tried then.
    data.portrait_path = local != nullptr ? input.local_portrait_path : input.cached_portrait_path;
    // The order is the listing's own initials, then those of the local copy's name, then a
    // question mark. The listing's name is not used to derive them.
    const QString initials = qs(value_text(record_field(item, "initials")));
    if (!initials.isEmpty()) {
        data.initials = initials;
    } else if (local != nullptr) {
        data.initials =
            initials_of(qs(value_text(record_field(*local, "name"))), QStringLiteral("?"));
    } else {
        data.initials = QStringLiteral("?");
    }
    data.group_checked = input.group_checked;
    data.group_toggle = input.group_toggle;
    data.open = input.open;
    return data;
}

CharacterCard* _render_discover_market_card(QGridLayout* grid, const DiscoverCardInput& input,
                                            int row, int column) {
    QWidget* parent = grid->parentWidget();
    auto* card = new CharacterCard(parent, discover_card_data(input));
    // Replaces the object name set by the CharacterCard constructor, so it has to come after it.
    card->setObjectName(QStringLiteral("discover_card"));
    // Column stretch is set again with each card, from the current window width, so the caller
    // need not prepare the grid. Row and column come from the caller and have to be based on the
    // same column count.
    _market_card_prepare_grid(grid, _market_card_column_count(parent));
    grid->addWidget(card, row, column);
    _round_frame_corners(card, 18, color("panel"), std::nullopt, input.open);
    return card;
}

}  // namespace quellor::ui
