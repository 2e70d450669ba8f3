/*
 * Draws and drives a push button that paints its own rounded body, text and focus ring and takes
 * its settings as named options. Options pass through configure into member fields, which then
 * decide whether the requested size is worked out again or only a repaint is due. Painting reads
 * those fields afresh each time, together with the hover and press flags that the pointer handlers
 * keep. A left click released inside the button and an activation key both end in invoke, which
 * does nothing while the button is disabled or has no command.
 */
#include "ui/widgets/rounded_button.h"

#include <algorithm>
#include <array>

#include <QAccessible>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "ui/widgets/accessible_button.h"
#include "ui/widgets/activation_keys.h"
#include "ui/widgets/guarded_call.h"
#include "ui/widgets/theme.h"

namespace quellor::ui {

namespace {

constexpr int kMinimumSide = 24;
// Points per curve piece; the 12 control points of the outline therefore give a polygon of 288
// vertices.
constexpr int kSplineSteps = 24;
constexpr int kFocusRingWidth = 2;

// A QFont, or a font description text; anything unusable gives "Segoe UI" 10.
QFont font_or_default(const QVariant& value) {
    if (value.typeId() == QMetaType::QFont) {
        return value.value<QFont>();
    }
    // Qt's own description form, "family,points,...": a family alone is not enough.
    if (const QString text = value.toString(); text.count(QLatin1Char(',')) >= 1) {
        QFont described;
        // A description sized in pixels reports a point size of -1 and so falls through to the
        // default. A value that already holds a QFont is taken above without this test.
        if (described.fromString(text) && described.pointSizeF() > 0) {
            return described;
        }
    }
    return ui_font(10);
}

// Unreadable input becomes 0 rather than keeping the former value, unlike the colour options. No
// range is applied, so a negative number passes through.
int whole_pixels(const QVariant& value) {
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? number : 0;
}

// Takes a QPoint or a list of two numbers, the form cget returns. Both numbers must convert: a
// list of 3 and "x" gives (0, 0), not (3, 0).
QPoint offset_from(const QVariant& value) {
    if (value.typeId() == QMetaType::QPoint) {
        return value.toPoint();
    }
    const QVariantList pair = value.toList();
    if (pair.size() == 2) {
        bool ok_x = false;
        bool ok_y = false;
        const int dx = pair[0].toInt(&ok_x);
        const int dy = pair[1].toInt(&ok_y);
        if (ok_x && ok_y) {
            return {dx, dy};
        }
    }
    return {};
}

// configure and cget both translate names here, so a long and a short spelling always reach the
// same field. A new alias belongs here, not in the branches of either method.
QString canonical_key(const QString& key) {
    if (key == QLatin1String("background")) {
        return QStringLiteral("bg");
    }
    if (key == QLatin1String("foreground")) {
        return QStringLiteral("fg");
    }
    return key;
}

}  // namespace

RoundedButton::RoundedButton(QWidget* parent, const QString& text, Command command,
                             const QVariantMap& options)
    : QWidget(parent), text_(text), command_(std::move(command)), font_(ui_font(10)) {
    install_button_accessibility();
    // Not filled: only the rounded body paints, over whatever the parent shows.
    setAutoFillBackground(false);
    setCursor(Qt::PointingHandCursor);
    // Reachable by Tab for keyboard users; a click still leaves the focus where it was, so the
    // mouse look is unchanged.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (!options.isEmpty()) {
        configure(options);
    }
    // configure recomputes only when an option affects the size, so a button built with no
    // options, or with colours alone, still needs this call to get its first requested size.
    recompute_size();
}

// The flags gather over the whole loop, so text, font and padding given together cost one size
// calculation, made after all of them are stored. A QVariantMap runs in key order, not in the
// caller's order: if both "background" and "bg" are present, "bg" is applied last and wins.
void RoundedButton::configure(const QVariantMap& options) {
    bool resize = false;
    bool redraw = false;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        apply_option(canonical_key(it.key()), it.value(), resize, redraw);
    }
    if (resize) {
        recompute_size();
    }
    if (resize || redraw) {
        update();
    }
}

void RoundedButton::apply_option(const QString& key, const QVariant& value, bool& resize,
                                 bool& redraw) {
    // A value that yields no valid colour keeps the one passed in, so a mistyped colour cannot
    // leave the button without a usable brush or pen.
    auto colour_or = [&value](const QColor& current) {
        const QColor parsed = color_from_variant(value);
        return parsed.isValid() ? parsed : current;
    };
    if (key == QLatin1String("text")) {
        text_ = value.toString();
        resize = true;
        // Sent after text_ has changed, so an assistive tool that asks for the name in response
        // reads the new one. The isActive test spares the event when no such tool is listening.
        if (QAccessible::isActive()) {
            QAccessibleEvent event(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        }
    } else if (key == QLatin1String("command")) {
        command_ = value.value<Command>();
    } else if (key == QLatin1String("bg")) {
        bg_ = colour_or(bg_);
        redraw = true;
    } else if (key == QLatin1String("fg")) {
        fg_ = colour_or(fg_);
        redraw = true;
    } else if (key == QLatin1String("activebackground")) {
        active_bg_ = colour_or(active_bg_.value_or(bg_));
        redraw = true;
    } else if (key == QLatin1String("activeforeground")) {
        active_fg_ = colour_or(active_fg_.value_or(fg_));
        redraw = true;
    } else if (key == QLatin1String("disabledforeground")) {
        disabled_fg_ = colour_or(disabled_fg_);
        redraw = true;
    } else if (key == QLatin1String("font")) {
        font_ = font_or_default(value);
        resize = true;
    } else if (key == QLatin1String("padx")) {
        padx_ = whole_pixels(value);
        resize = true;
    } else if (key == QLatin1String("pady")) {
        pady_ = whole_pixels(value);
        resize = true;
    } else if (key == QLatin1String("width")) {
        width_ = value;
        resize = true;
    } else if (key == QLatin1String("size")) {
        bool ok = false;
        const int side = value.toInt(&ok);
        // A value that is not a number clears the fixed square, and the size follows the text,
        // padding and width again.
        size_ = ok && value.isValid() ? std::optional<int>(side) : std::nullopt;
        resize = true;
    } else if (key == QLatin1String("anchor")) {
        anchor_ = value.toString();
        redraw = true;
    } else if (key == QLatin1String("state")) {
        const bool was_disabled = disabled();
        // Every text other than "disabled" counts as normal, so cget("state") can only report one
        // of these two once the option has been set.
        state_ = value.toString() == QLatin1String("disabled") ? QStringLiteral("disabled")
                                                               : QStringLiteral("normal");
        // Focus and accessibility are touched only on a real change; setting the same state again
        // must not move the focus or announce anything.
        if (was_disabled != disabled()) {
            update_focus_policy();
            notify_accessibility_state();
        }
        redraw = true;
    } else if (key == QLatin1String("radius")) {
        radius_ = whole_pixels(value);
        redraw = true;
    } else if (key == QLatin1String("text_offset")) {
        text_offset_ = offset_from(value);
        redraw = true;
    } else if (key == QLatin1String("cursor")) {
        if (value.typeId() == QMetaType::QCursor) {
            setCursor(value.value<QCursor>());
        } else {
            bool ok = false;
            const int shape = value.toInt(&ok);
            // The range test comes before the cast so that a number outside Qt's standard shapes
            // leaves the present cursor alone.
            if (ok && shape >= 0 && shape <= Qt::LastCursor) {
                setCursor(static_cast<Qt::CursorShape>(shape));
            }
        }
    } else if (key == QLatin1String("takefocus")) {
        takefocus_ = value.toBool();
        update_focus_policy();
    } else if (key == QLatin1String("relief") || key == QLatin1String("highlightthickness") ||
               key == QLatin1String("bd")) {
        // A flat surface without border, whatever is asked; the focus ring is drawn here.
    } else {
        // Anything else goes to the widget's own properties; unknown ones are ignored.
        const QByteArray name = key.toUtf8();
        // Without this check setProperty would create a dynamic property for an unknown name, and
        // cget would later return it as if it were a real option.
        if (metaObject()->indexOfProperty(name.constData()) >= 0) {
            setProperty(name.constData(), value);
        }
    }
}

// Reads back what apply_option stored, under either spelling of a name. Active colours report the
// colour in effect: with no activebackground set, the answer is the current bg. An unset size
// gives an invalid QVariant, and the cursor comes back as its shape number.
QVariant RoundedButton::cget(const QString& raw_key) const {
    const QString key = canonical_key(raw_key);
    if (key == QLatin1String("text")) {
        return text_;
    }
    if (key == QLatin1String("command")) {
        return command_ ? QVariant::fromValue(command_) : QVariant();
    }
    if (key == QLatin1String("bg")) {
        return bg_;
    }
    if (key == QLatin1String("fg")) {
        return fg_;
    }
    if (key == QLatin1String("activebackground")) {
        return active_bg_.value_or(bg_);
    }
    if (key == QLatin1String("activeforeground")) {
        return active_fg_.value_or(fg_);
    }
    if (key == QLatin1String("disabledforeground")) {
        return disabled_fg_;
    }
    if (key == QLatin1String("font")) {
        return font_;
    }
    if (key == QLatin1String("padx")) {
        return padx_;
    }
    if (key == QLatin1String("pady")) {
        return pady_;
    }
    if (key == QLatin1String("width")) {
        return width_;
    }
    if (key == QLatin1String("size")) {
        return size_ ? QVariant(*size_) : QVariant();
    }
    if (key == QLatin1String("anchor")) {
        return anchor_;
    }
    if (key == QLatin1String("state")) {
        return state_;
    }
    if (key == QLatin1String("radius")) {
        return radius_;
    }
    if (key == QLatin1String("text_offset")) {
        return QVariantList{text_offset_.x(), text_offset_.y()};
    }
    if (key == QLatin1String("cursor")) {
        return static_cast<int>(cursor().shape());
    }
    if (key == QLatin1String("takefocus")) {
        return takefocus_;
    }
    return property(key.toUtf8().constData());
}

// Returns whether a command was started, not whether it succeeded. Once the command has run, no
// member may be touched, since the button may be gone; callers must likewise finish their own work
// on it first.
bool RoundedButton::invoke() {
    if (disabled() || !command_) {
        return false;
    }
    // A copy: the command may replace this button's page (and with it this button).
    const Command command = command_;
    run_guarded(command);
    return true;
}

void RoundedButton::update_focus_policy() {
    if (disabled()) {
        // Like a disabled native button: skipped by Tab, and the focus moves on.
        if (hasFocus()) {
            focusNextChild();
        }
        setFocusPolicy(Qt::NoFocus);
    } else {
        // Turning takefocus off does not remove the button from the Tab order; it only stops a
        // click from taking the focus.
        setFocusPolicy(takefocus_ ? Qt::StrongFocus : Qt::TabFocus);
    }
}

// Works out requested_, which sizeHint reports, from the text, font, padding, width and size. It
// must run after a change to any of these, or layouts keep using the old measure.
void RoundedButton::recompute_size() {
    const QFontMetrics metrics(font_);
    const int text_width = std::max(1, metrics.horizontalAdvance(text_));
    const int line_height = std::max(1, metrics.height());
    int width = text_width + 2 * padx_;
    bool ok = false;
    const int chars = width_.toInt(&ok);
    if (ok && width_.isValid()) {
        const int digit = std::max(8, metrics.horizontalAdvance(QLatin1Char('0')));
        // The width option counts digits and covers the padding too. With 50 pixels of text, padx
        // 12 and width 10 at 8 pixels a digit, the text needs 74 and the option 80, so 80 is used;
        // longer text would still widen the button.
        width = std::max(width, chars * digit);
    }
    int height = line_height + 2 * pady_;
    if (size_) {
        width = *size_;
        height = *size_;
    }
    // The minimum also applies to a fixed square: a size of 16 gives 24 × 24.
    requested_ = QSize(std::max(kMinimumSide, width), std::max(kMinimumSide, height));
    updateGeometry();
    // Outside a layout the button takes its requested size, as a packed widget would.
    if (parentWidget() == nullptr || parentWidget()->layout() == nullptr) {
        resize(requested_);
    }
}

QSize RoundedButton::sizeHint() const {
    return requested_;
}

QPolygonF RoundedButton::outline_for(int width, int height, int radius) {
    const int w = std::max(1, width);
    const int h = std::max(1, height);
    // With the one-pixel inset on each side, a side of 2 or less leaves no area; the empty polygon
    // tells paintEvent to draw nothing.
    if (w <= 2 || h <= 2) {
        return {};
    }
    const double x1 = 1;
    const double y1 = 1;
    const double x2 = w - 1;
    const double y2 = h - 1;
    const int half_w = static_cast<int>((x2 - x1) / 2);
    const int half_h = static_cast<int>((y2 - y1) / 2);
    // The radius is held to half the shorter inner side so that opposite corners cannot cross. For
    // 40 × 24 the inner area is 38 × 22, so a radius of 50 becomes 11.
    const double r = std::clamp(radius, 0, std::max(0, std::min(half_w, half_h)));
    const std::array<QPointF, 12> points = {{
        {x1 + r, y1},
        {x2 - r, y1},
        {x2, y1},
        {x2, y1 + r},
        {x2, y2 - r},
        {x2, y2},
        {x2 - r, y2},
        {x1 + r, y2},
        {x1, y2},
        {x1, y2 - r},
        {x1, y1 + r},
        {x1, y1},
    }};
    // Quadratic splines through each run of three control points, from midpoint to midpoint.
    QPolygonF polygon;
    polygon.reserve(static_cast<int>(points.size()) * kSplineSteps);
    // The indices wrap round to close the shape. At 100 × 40 with radius 10, the top right corner
    // (99, 1) bends the edge from (94, 1) to (99, 6), so the visible curve starts half a radius
    // from the corner. Runs whose three points lie in line give straight edges.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const QPointF& a = points[i];
        const QPointF& b = points[(i + 1) % points.size()];
        const QPointF& c = points[(i + 2) % points.size()];
        const QPointF start = (a + b) / 2;
        const QPointF end = (b + c) / 2;
        // t stops short of 1 because the end of this piece is the start of the next, which would
        // otherwise be added twice.
        for (int step = 0; step < kSplineSteps; ++step) {
            const double t = static_cast<double>(step) / kSplineSteps;
            const double u = 1 - t;
            polygon << u * u * start + 2 * u * t * b + t * t * end;
        }
    }
    return polygon;
}

QPolygonF RoundedButton::outline() const {
    return outline_for(width(), height(), radius_);
}

// Disabled is tested first, so a hover or press flag left from before the button was disabled
// cannot show the active colours.
std::pair<QColor, QColor> RoundedButton::current_colours() const {
    if (disabled()) {
        return {bg_, disabled_fg_};
    }
    if (hovered_ || pressed_) {
        return {active_bg_.value_or(bg_), active_fg_.value_or(fg_)};
    }
    return {bg_, fg_};
}

// Gives the point the text hangs from, not its left edge. At width 100 and padx 12, "e" gives x =
// 88, and paintEvent then ends the text there: 30 pixels of text start at 58. An unknown anchor is
// centred.
QPointF RoundedButton::text_anchor_point() const {
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    const QString anchor = anchor_.toLower();
    double x = w / 2;
    if (anchor == QLatin1String("w") || anchor == QLatin1String("west")) {
        x = padx_;
    } else if (anchor == QLatin1String("e") || anchor == QLatin1String("east")) {
        x = w - padx_;
    }
    return QPointF(x, h / 2) + QPointF(text_offset_);
}

void RoundedButton::paintEvent(QPaintEvent*) {
    const QPolygonF shape = outline();
    if (shape.isEmpty()) {
        return;
    }
    const auto [background, foreground] = current_colours();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawPolygon(shape);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        // The pen straddles the outline, one pixel on either side. The outline is inset by one
        // pixel, so the ring just reaches the widget's edge; a wider ring needs a larger inset or
        // it will be clipped.
        painter.setPen(QPen(focus_ring_colour(background), kFocusRingWidth));
        painter.drawPolygon(shape);
    }
    if (text_.isEmpty()) {
        return;
    }
    painter.setFont(font_);
    painter.setPen(foreground);
    const QFontMetricsF metrics(font_);
    const QPointF anchor_point = text_anchor_point();
    const QString anchor = anchor_.toLower();
    const double text_width = metrics.horizontalAdvance(text_);
    double left = anchor_point.x() - text_width / 2;
    if (anchor == QLatin1String("w") || anchor == QLatin1String("west")) {
        left = anchor_point.x();
    } else if (anchor == QLatin1String("e") || anchor == QLatin1String("east")) {
        left = anchor_point.x() - text_width;
    }
    // drawText wants the baseline, not the top. With the centre at 20, a font height of 16 and an
    // ascent of 12, the baseline is 20 - 8 + 12 = 24.
    const double baseline = anchor_point.y() - metrics.height() / 2 + metrics.ascent();
    painter.drawText(QPointF(left, baseline), text_);
}

void RoundedButton::enterEvent(QEnterEvent*) {
    if (!disabled()) {
        hovered_ = true;
        update();
    }
}

void RoundedButton::leaveEvent(QEvent*) {
    pointer_left();
}

// Clears the press along with the hover, so dragging out cancels the click: coming back with the
// button held restores the hover only, and the release then does nothing.
void RoundedButton::pointer_left() {
    hovered_ = false;
    pressed_ = false;
    update();
}

void RoundedButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (!disabled()) {
        pressed_ = true;
        update();
    }
}

void RoundedButton::mouseMoveEvent(QMouseEvent* event) {
    // The press grabs the pointer, so leaving and re-entering are seen here.
    const QPointF pos = event->position();
    const bool inside = pos.x() >= 0 && pos.y() >= 0 && pos.x() <= width() && pos.y() <= height();
    if (!inside && (hovered_ || pressed_)) {
        pointer_left();
    } else if (inside && !hovered_ && !disabled()) {
        hovered_ = true;
        update();
    }
}

void RoundedButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || disabled()) {
        return;
    }
    // The press is remembered, cleared and the repaint requested before invoke, because the
    // command may destroy this button. Nothing may follow the invoke call.
    const bool was_pressed = pressed_;
    pressed_ = false;
    update();
    const QPointF pos = event->position();
    const bool inside = pos.x() >= 0 && pos.y() >= 0 && pos.x() <= width() && pos.y() <= height();
    if (was_pressed && inside) {
        invoke();
    }
}

void RoundedButton::keyPressEvent(QKeyEvent* event) {
    if (!is_activation_key(event)) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Holding the key down runs the command once. The repeats are still consumed here, so they do
    // not travel on to the parent widget.
    if (!event->isAutoRepeat()) {
        invoke();
    }
}

// The base handler does not know of the ring drawn in paintEvent, so both focus handlers ask for a
// repaint themselves.
void RoundedButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void RoundedButton::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void RoundedButton::notify_accessibility_state() {
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        // This marks which state bit changed, not its new value, so it is true when the button is
        // enabled as well as when it is disabled.
        changed.disabled = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace quellor::ui
