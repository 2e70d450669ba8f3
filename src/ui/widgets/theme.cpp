/*
 * Supplies the shared look of the widgets: palette colours looked up by key, fonts with fallback
 * families, ready-made labels, buttons, progress bars and branding, and the application's style
 * sheet. The factories first set defaults from the palette and font helpers, then lay the caller's
 * option map over them. A background set through set_background also marks its widget as filled,
 * and background_of relies on that mark to find the colour that rounded corners must blend into.
 * Font families and the brand image are looked up once, on first use, and then kept, so a
 * QGuiApplication must exist before the font helpers are called.
 */
#include "ui/widgets/theme.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProgressBar>
#include <QVBoxLayout>

#include "platform/program_location.h"
#include "platform/theme_query.h"
#include "ui/widgets/guarded_call.h"
#include "ui/widgets/rounded_button.h"

namespace quellor::ui {

namespace {

// The system is asked once per run, so a later change of the desktop's general font is not picked
// up. This is the last entry in the family lists of proportional fonts.
QString sans_family() {
    static const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    return family;
}

QString mono_family() {
    static const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return family;
}

// QFont refuses a point size of zero or less and would stay at its default size, so the size is
// raised to at least 1.
QFont font_of(const QStringList& families, int points, bool bold) {
    QFont font;
    font.setFamilies(families);
    font.setPointSize(std::max(1, points));
    font.setBold(bold);
    return font;
}

// For use in style sheets, as "#rrggbb" without alpha. An unknown key gives an invalid colour,
// whose name is "#000000", so a mistyped key shows up as black instead of failing.
QString hex_of(std::string_view key) {
    return color(key).name(QColor::HexRgb);
}

}  // namespace

// A linear scan in which the first entry with the key wins. An unknown key yields an invalid
// QColor; set_background and set_foreground ignore such a colour, so the widget then keeps the
// look it had.
QColor color(std::string_view key) {
    for (const auto& entry : COLORS) {
        if (entry.key == key) {
            // The length is passed explicitly because a string_view need not end in a null
            // character.
            return QColor(
                QLatin1String(entry.hex.data(), static_cast<qsizetype>(entry.hex.size())));
        }
    }
    return {};
}

// Accepts a QColor or a text. A text is tried as a palette key first and only then as a colour Qt
// knows, such as "#1C2531" or a standard colour name, so a palette entry wins over a Qt colour of
// the same name. A null, blank or unreadable value gives an invalid colour.
QColor color_from_variant(const QVariant& value) {
    if (value.typeId() == QMetaType::QColor) {
        return value.value<QColor>();
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) {
        return {};
    }
    const QByteArray key = text.toUtf8();
    if (QColor named = color(std::string_view(key.constData(), key.size())); named.isValid()) {
        return named;
    }
    return QColor::fromString(text);
}

// The WCAG contrast ratio, from 1 for equal luminance to 21 for black on white: (1 + 0.05) / (0 +
// 0.05). The order of the arguments doesn't matter, as the lighter one is put on top. Alpha is not
// considered, so pass colours as they appear on screen, mixed with blend if need be.
double contrast_ratio(const QColor& first, const QColor& second) {
    const auto luminance = [](const QColor& colour) {
        // Turns a gamma-encoded sRGB channel in 0 to 1 into linear light; the weighted sum below
        // is only meaningful on linear values.
        const auto channel = [](double value) {
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The opaque colour seen when `over` is laid on `under` at the given opacity. Channels are mixed
// one by one and rounded: 200 over 100 at 0.25 gives 50 + 75 = 125. Opacity is limited to 0 to 1,
// which keeps each result within the two inputs, and the alpha of both colours is ignored.
QColor blend(const QColor& over, const QColor& under, double opacity) {
    const double t = std::clamp(opacity, 0.0, 1.0);
    const auto mix = [t](int top, int bottom) {
        return static_cast<int>(std::lround(top * t + bottom * (1 - t)));
    };
    return QColor(mix(over.red(), under.red()), mix(over.green(), under.green()),
                  mix(over.blue(), under.blue()));
}

QColor focus_ring_colour(const QColor& background) {
    // The accent wherever it stands out at 3:1, as a focus indicator must.
    const QColor accent = color("accent_hover");
    // Exactly 3.0 still counts as enough. The text colour is returned without a check of its own,
    // so it has to stand out on the backgrounds where the accent doesn't.
    return contrast_ratio(accent, background) >= 3.0 ? accent : color("text");
}

// The default disabled text of primary buttons in button(). It is mixed for the accent background
// only; a primary button given another bg needs its own disabledforeground to keep this contrast.
QColor disabled_primary_foreground() {
    // 70 % white on the accent: about 3.4:1, visibly dimmer than the enabled white (5.5:1).
    return blend(color("white"), color("accent"), 0.7);
}

// Builds the list in the order Qt tries it: the requested family, its substitutes from FONT_TABLE,
// then a system font. A family without a table entry still gets the system fallback, so the list
// has at least two entries.
QStringList font_families(std::string_view family) {
    const auto text = [](std::string_view name) {
        return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    };
    QStringList families{text(family)};
    for (const FontMapping& mapping : FONT_TABLE) {
        if (mapping.family != family) {
            continue;
        }
        for (std::string_view substitute : mapping.substitutes) {
            // Empty slots in a substitute list are passed over, so that no empty family name gets
            // into the font.
            if (!substitute.empty()) {
                families << text(substitute);
            }
        }
    }
    // Only the exact name "Consolas" ends in the system's fixed-width font. Another monospaced
    // family requested here would fall back to a proportional one and lose its column alignment.
    families << (family == "Consolas" ? mono_family() : sans_family());
    return families;
}

QFont ui_font(int points, bool bold) {
    return font_of(font_families("Segoe UI"), points, bold);
}

// Bold is requested on top of the family name, so the substitutes are drawn heavy too.
QFont brand_font(int points) {
    return font_of(font_families("Bahnschrift SemiBold"), points, true);
}

QFont symbol_font(int points, bool bold) {
    return font_of(font_families("Segoe UI Symbol"), points, bold);
}

QFont mono_font(int points) {
    QFont font = font_of(font_families("Consolas"), points, false);
    // The hint steers Qt's own matching towards a fixed-width font when none of the listed
    // families is installed.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// A null widget or an invalid colour changes nothing, so callers can pass on the result of a
// failed colour lookup. Auto-fill is needed as well as the palette: a plain child widget doesn't
// paint its Window colour without it, and background_of would walk past the widget.
void set_background(QWidget* widget, const QColor& colour) {
    if (widget == nullptr || !colour.isValid()) {
        return;
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

// Walks from the widget itself up through its parents and returns the Window colour of the first
// one that fills its background. Colours painted by a style sheet or a custom paintEvent are not
// seen.
QColor background_of(const QWidget* widget, const QColor& fallback) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->autoFillBackground()) {
            return w->palette().color(QPalette::Window);
        }
        // Tested after the fill, so a window's own colour still counts. The walk ends here because
        // a dialog doesn't show the background of the window that owns it.
        if (w->isWindow()) {
            break;
        }
    }
    return fallback;
}

// Sets both text roles, since labels draw with WindowText while input and item widgets draw with
// Text. Null widgets and invalid colours are ignored, as in set_background.
void set_foreground(QWidget* widget, const QColor& colour) {
    if (widget == nullptr || !colour.isValid()) {
        return;
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

namespace {

// A label whose preferred width, once it wraps, is the width its text takes unwrapped (up to its
// maximum width), and whose preferred height is what the text needs at that width. A plain
// word-wrapped label prefers a narrow, "balanced" width: a layout that aligns it then gives it
// that narrow width but only the height the full width would need, and cuts its lines off.
class TextLabel : public QLabel {
  public:
    using QLabel::QLabel;

    // A layout asks for the height at the width it has, which may be wider than the label may
    // grow: the text then wraps at the label's maximum width, and needs that height.
    int heightForWidth(int width) const override {
        return QLabel::heightForWidth(std::min(width, maximumWidth()));
    }

    // With a wrap width of 200, a text 300 pixels long prefers 200 and the height of its wrapped
    // lines, while one of 120 pixels prefers 120 plus chrome and slack, on one line. Labels that
    // don't wrap, or are empty, keep QLabel's own hint.
    QSize sizeHint() const override {
        if (!wordWrap() || text().isEmpty()) {
            return QLabel::sizeHint();
        }
        const QFontMetrics metrics = fontMetrics();
        int longest = 0;
        // Explicit line breaks hold at any width, so only the longest single line decides how wide
        // the label wants to be.
        for (const QString& line : text().split(QLatin1Char('\n'))) {
            longest = std::max(longest, metrics.horizontalAdvance(line));
        }
        // Room for the frame, margins and indent, and a character of slack: the laid-out text
        // may measure a little wider than the sum of its advances.
        const int chrome = width() - contentsRect().width() + 2 * margin() + std::max(0, indent());
        const int wanted = longest + chrome + metrics.averageCharWidth();
        // std::clamp requires the lower bound not to exceed the upper one, so a minimum width set
        // on a label must stay within its maximum.
        const int shown = std::clamp(wanted, std::max(1, minimumWidth()), maximumWidth());
        return {shown, heightForWidth(shown)};
    }
};

}  // namespace

// Creates a label owned by `parent`. The text is shown literally, so markup in it is not
// interpreted. Options are applied in the map's key order over the defaults: if both spellings are
// given, "bg" is applied after "background" and "foreground" after "fg", and the later one wins.
// Unknown keys are skipped, and a "font" that doesn't hold a QFont leaves the default font.
QLabel* label(QWidget* parent, const QString& text, const QVariantMap& options) {
    auto* widget = new TextLabel(text, parent);
    widget->setTextFormat(Qt::PlainText);
    widget->setFont(ui_font(10));
    set_foreground(widget, color("text"));
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QString& key = it.key();
        if (key == QLatin1String("fg") || key == QLatin1String("foreground")) {
            set_foreground(widget, color_from_variant(it.value()));
        } else if (key == QLatin1String("bg") || key == QLatin1String("background")) {
            set_background(widget, color_from_variant(it.value()));
        } else if (key == QLatin1String("font") && it.value().typeId() == QMetaType::QFont) {
            widget->setFont(it.value().value<QFont>());
        } else if (key == QLatin1String("wraplength")) {
            // A missing, non-numeric or non-positive value reads as no wrapping. Otherwise the
            // maximum width carries the wrap width, and TextLabel's size methods take it from
            // there.
            const int wrap = it.value().toInt();
            if (wrap > 0) {
                widget->setWordWrap(true);
                widget->setMaximumWidth(wrap);
            }
        } else if (key == QLatin1String("anchor")) {
            const QString anchor = it.value().toString().toLower();
            // Values other than "w" and "e" centre the text. Without the option this branch isn't
            // reached, and QLabel's own left alignment stays.
            Qt::Alignment align = Qt::AlignVCenter | Qt::AlignHCenter;
            if (anchor == QLatin1String("w")) {
                align = Qt::AlignVCenter | Qt::AlignLeft;
            } else if (anchor == QLatin1String("e")) {
                align = Qt::AlignVCenter | Qt::AlignRight;
            }
            widget->setAlignment(align);
        } else if (key == QLatin1String("objectName")) {
            widget->setObjectName(it.value().toString());
        }
    }
    return widget;
}

// The new button belongs to `parent`. A primary button has the accent colours and a bold font, a
// secondary one the neutral colours and a regular font; the caller's options can replace each of
// these defaults.
RoundedButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                      bool primary, const QVariantMap& options) {
    QVariantMap merged{
        {QStringLiteral("bg"), color(primary ? "accent" : "button")},
        {QStringLiteral("fg"), color(primary ? "white" : "text")},
        {QStringLiteral("activebackground"), color(primary ? "accent_hover" : "button_hover")},
        {QStringLiteral("activeforeground"), color(primary ? "white" : "text")},
        {QStringLiteral("disabledforeground"),
         primary ? disabled_primary_foreground() : color("muted2")},
        {QStringLiteral("font"), ui_font(10, primary)},
        {QStringLiteral("padx"), 14},
        {QStringLiteral("pady"), 8},
        {QStringLiteral("radius"), 11},
    };
    // The long names are changed to the short ones the defaults use, so {"background": x} replaces
    // the default "bg" instead of standing beside it in the map with the outcome left to the order
    // of application.
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        QString key = it.key();
        if (key == QLatin1String("background")) {
            key = QStringLiteral("bg");
        } else if (key == QLatin1String("foreground")) {
            key = QStringLiteral("fg");
        }
        merged.insert(key, it.value());
    }
    return new RoundedButton(parent, text, std::move(command), merged);
}

namespace {

// One corner of a rounded frame: the outside colour with a quarter disc of the fill colour.
// Lives as a child of the frame it rounds; UI thread.
class CornerOverlay : public QWidget {
  public:
    // The order must match names[] in the constructor, which is indexed by the enum's value.
    enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

    // The overlay lies above the frame and takes the mouse presses on its corner, which is why the
    // frame's click command is handed to it as well. An empty command leaves the cursor unchanged.
    CornerOverlay(QWidget* frame, Corner corner, int radius, QColor outside,
                  std::function<void()> command)
        : QWidget(frame),
          corner_(corner),
          radius_(radius),
          outside_(std::move(outside)),
          command_(std::move(command)) {
        setFixedSize(radius_, radius_);
        if (command_) {
            setCursor(Qt::PointingHandCursor);
        }
        static const char* names[] = {"round_corner_top_left", "round_corner_top_right",
                                      "round_corner_bottom_left", "round_corner_bottom_right"};
        setObjectName(QLatin1String(names[static_cast<int>(corner_)]));
    }

    // Moves the overlay to its corner for the frame's present size. In a 200 by 100 frame with
    // radius 12, the bottom right overlay goes to (188, 88). It is raised afterwards so that the
    // frame's content can't cover it.
    void place() {
        const QWidget* frame = parentWidget();
        const int right = frame->width() - radius_;
        const int bottom = frame->height() - radius_;
        switch (corner_) {
            case Corner::TopLeft:
                move(0, 0);
                break;
            case Corner::TopRight:
                move(right, 0);
                break;
            case Corner::BottomLeft:
                move(0, bottom);
                break;
            case Corner::BottomRight:
                move(right, bottom);
                break;
        }
        raise();
    }

  protected:
    // Only the part outside the disc is painted: inside it, whatever the frame holds (a
    // portrait running to the edge, or the frame's own fill) shows through.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(outside_);
        const int r = radius_;
        // The bounding square of the whole circle, shifted so that its centre falls on the
        // overlay's inner corner. With r = 12, the top left box spans 0 to 24 both ways with its
        // centre at (12, 12), and the top right one spans -12 to 12 across with its centre at (0,
        // 12). Only a quarter of the disc therefore lies within the overlay.
        QRectF box;
        switch (corner_) {
            case Corner::TopLeft:
                box = QRectF(0, 0, 2 * r, 2 * r);
                break;
            case Corner::TopRight:
                box = QRectF(-r, 0, 2 * r, 2 * r);
                break;
            case Corner::BottomLeft:
                box = QRectF(0, -r, 2 * r, 2 * r);
                break;
            case Corner::BottomRight:
                box = QRectF(-r, -r, 2 * r, 2 * r);
                break;
        }
        QPainterPath outside;
        outside.addRect(rect());
        QPainterPath disc;
        disc.addEllipse(box);
        painter.drawPath(outside.subtracted(disc));
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (command_ && event->button() == Qt::LeftButton) {
            // A local copy, because the command may close the page and delete this overlay, and
            // command_ with it, while it is still running.
            const auto command = command_;
            run_guarded(command);
        }
    }

  private:
    Corner corner_;
    int radius_;
    QColor outside_;
    std::function<void()> command_;
};

// Keeps the corner overlays on the frame's corners and above its other children.
class CornerKeeper : public QObject {
  public:
    // The keeper is a child of the frame and goes away with it. The corners are placed at once,
    // since a frame that already has its final size may send no further resize.
    CornerKeeper(QWidget* frame, std::vector<CornerOverlay*> overlays)
        : QObject(frame), overlays_(std::move(overlays)) {
        frame->installEventFilter(this);
        place_all();
    }

  protected:
    // Watches the frame only, and returns false so that the frame still handles each event itself.
    // Its geometry is already the new one when Resize arrives, so place_all can read it here.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::LayoutRequest:
                place_all();
                break;
            // A child added later is stacked on top of the overlays, so they are raised again;
            // their positions haven't changed. The event can arrive while the child is still being
            // constructed, so it is only asked whether it is a widget.
            case QEvent::ChildAdded: {
                auto* child = static_cast<QChildEvent*>(event)->child();
                const bool own =
                    std::find(overlays_.begin(), overlays_.end(), child) != overlays_.end();
                if (!own && child->isWidgetType()) {
                    for (auto* overlay : overlays_) {
                        overlay->raise();
                    }
                }
                break;
            }
            default:
                break;
        }
        return false;
    }

  private:
    void place_all() {
        for (auto* overlay : overlays_) {
            overlay->place();
        }
    }

    // Owned by the frame as its child widgets, not by the keeper. They must not be deleted
    // separately while the keeper is still filtering events.
    std::vector<CornerOverlay*> overlays_;
};

// A dynamic property set on frames that already have their overlays.
constexpr const char* kRoundedProperty = "quellor_round_corners";

}  // namespace

// Rounds a frame by covering its four corners, without changing how the frame paints itself, and
// returns the same pointer. A null frame is passed back, and so is one already rounded: a second
// call adds no second set of overlays, and its radius, colour and command have no effect.
QWidget* _round_frame_corners(QWidget* frame, int radius, std::optional<QColor> /*fill*/,
                              std::optional<QColor> outside, std::function<void()> command) {
    if (frame == nullptr || frame->property(kRoundedProperty).toBool()) {
        return frame;
    }
    frame->setProperty(kRoundedProperty, true);
    // Radii below 4 are raised to 4, so 0 doesn't mean square corners.
    const int r = std::max(4, radius);
    // The search starts at the parent, because the frame's own fill belongs inside the curve. The
    // colour is settled here once; a later change of the parent's background doesn't reach the
    // overlays.
    const QColor outside_colour = outside.value_or(
        frame->parentWidget() != nullptr ? background_of(frame->parentWidget()) : color("bg"));
    std::vector<CornerOverlay*> overlays;
    for (auto corner : {CornerOverlay::Corner::TopLeft, CornerOverlay::Corner::TopRight,
                        CornerOverlay::Corner::BottomLeft, CornerOverlay::Corner::BottomRight}) {
        auto* overlay = new CornerOverlay(frame, corner, r, outside_colour, command);
        // Needed when the frame is already visible: Qt keeps a child hidden if it is added after
        // its parent was shown.
        overlay->show();
        overlays.push_back(overlay);
    }
    new CornerKeeper(frame, std::move(overlays));
    return frame;
}

namespace {

constexpr int kBrandImageSide = 512;

// The mark keeps the size it has always had on screen, side / floor(512 / target) rounded up
// (64 and 40 for the 512-pixel image), drawn smoothly at the screen's pixel density.
QSize brand_mark_size(const QImage& source, int target) {
    // Whole-number division: target 38 gives n = 13 and (512 + 12) / 13 = 40, and target 62 gives
    // n = 8 and (512 + 7) / 8 = 64. A target above 512 would give 0 and is raised to 1, which
    // keeps the image's own size. The target must not be zero.
    const int n = std::max(1, kBrandImageSide / target);
    return {(source.width() + n - 1) / n, (source.height() + n - 1) / n};
}

}  // namespace

// Scales to device pixels and records the ratio, so the mark keeps its logical size but stays
// sharp: 64 by 64 at ratio 1.5 becomes 96 by 96 pixels, drawn as 64 by 64. A ratio of zero or less
// counts as 1. The aspect ratio is not protected here; logical_size must already have the right
// proportions.
QPixmap brand_mark_pixmap(const QImage& image, QSize logical_size, qreal device_pixel_ratio) {
    const qreal ratio = device_pixel_ratio > 0 ? device_pixel_ratio : 1.0;
    const QSize device_size(
        std::max(1, static_cast<int>(std::lround(logical_size.width() * ratio))),
        std::max(1, static_cast<int>(std::lround(logical_size.height() * ratio))));
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(device_size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// The file is read on the first call and the result is kept, even when reading fails: the image is
// then null for the rest of the run, so callers must check isNull(). The path goes through UTF-8,
// so folder names with non-ASCII characters survive.
const QImage& brand_image() {
    static const QImage image = [] {
        // Named as PNG, so no image format plugin is loaded just to recognise it.
        const auto path = platform::asset_path("quellor.png").u8string();
        QImageReader reader(QString::fromUtf8(reinterpret_cast<const char*>(path.data()),
                                              static_cast<qsizetype>(path.size())),
                            "png");
        reader.setAutoDetectImageFormat(false);
        return reader.read();
    }();
    return image;
}

// Lays out the mark on the left and the words beside it, all owned by the returned frame. The
// compact form has a smaller mark and wordmark and no tagline.
QFrame* brand_lockup(QWidget* parent, bool compact) {
    auto* lockup = new QFrame(parent);
    lockup->setObjectName(compact ? QStringLiteral("brand_lockup_compact")
                                  : QStringLiteral("brand_lockup"));
    auto* row = new QHBoxLayout(lockup);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);

    auto* mark = new QLabel(lockup);
    mark->setObjectName(QStringLiteral("brand_mark"));
    if (const QImage& image = brand_image(); !image.isNull()) {
        mark->setPixmap(brand_mark_pixmap(image, brand_mark_size(image, compact ? 38 : 62),
                                          mark->devicePixelRatioF()));
    } else {
        // Without a readable image a text character stands in for the mark, so the row keeps its
        // shape.
        mark->setText(QStringLiteral("\u2020"));
        mark->setFont(brand_font(compact ? 28 : 38));
        set_foreground(mark, color("steel"));
    }
    row->addWidget(mark, 0, Qt::AlignVCenter);

    auto* words = new QVBoxLayout;
    words->setContentsMargins(0, 0, 0, 0);
    words->setSpacing(3);
    QLabel* wordmark = label(lockup, QStringLiteral("QUELLOR"),
                             {{QStringLiteral("fg"), color("steel")},
                              {QStringLiteral("font"), brand_font(compact ? 19 : 29)}});
    wordmark->setObjectName(QStringLiteral("brand_wordmark"));
    words->addWidget(wordmark, 0, Qt::AlignLeft);
    if (!compact) {
        QLabel* tagline =
            label(lockup, QString::fromUtf8(PRODUCT_TAGLINE.data(), PRODUCT_TAGLINE.size()),
                  {{QStringLiteral("fg"), color("accent")}, {QStringLiteral("font"), ui_font(10)}});
        tagline->setObjectName(QStringLiteral("brand_tagline"));
        words->addWidget(tagline, 0, Qt::AlignLeft);
    }
    row->addLayout(words);
    // Takes up the spare width, so mark and words stay together at the left when the frame is
    // wider than they are.
    row->addStretch(1);
    return lockup;
}

// Appends the full lockup and a line of text to the frame's column, so it has to be called before
// the page's own content is added if the branding is to be on top. The frame must not be null, and
// must have either no layout or a vertical one, as a widget can hold just one layout.
void add_branding(QWidget* frame) {
    auto* layout = qobject_cast<QVBoxLayout*>(frame->layout());
    if (layout == nullptr) {
        layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(brand_lockup(frame, false), 0, Qt::AlignLeft);
    layout->addSpacing(14);
    QLabel* line = label(frame, QStringLiteral("Your machine. Your models. Your characters."),
                         {{QStringLiteral("fg"), color("muted")}});
    line->setObjectName(QStringLiteral("brand_line"));
    layout->addWidget(line, 0, Qt::AlignLeft);
    layout->addSpacing(34);
}

// Only the shape is set here; the colours come from the QProgressBar rules in
// application_style_sheet.
QProgressBar* accent_progress_bar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    return bar;
}

// Adds no rule of its own: an absent value is handed on as absent, and the platform function
// decides what it means.
bool light_theme_from_registry(std::optional<std::uint32_t> value) {
    return platform::light_theme_from_registry(value);
}

// Builds the whole sheet from the palette. The flag changes only the scroll bars; progress bars
// and combo boxes look the same either way. The colours are written into the text, so a change of
// theme needs a new sheet to be built and set.
QString application_style_sheet(bool light_scrollbars) {
    const QString trough = light_scrollbars ? QStringLiteral("#E5E7EB") : hex_of("panel");
    const QString thumb = light_scrollbars ? QStringLiteral("#9AA3AF") : hex_of("slate");
    const QString thumb_active = light_scrollbars ? QStringLiteral("#7B8794") : hex_of("muted");
    // Also the first part of the arrow images' names: "light" leads to light_up.png,
    // light_down.png and so on, so both sets must be in the resources.
    const QString scheme = light_scrollbars ? QStringLiteral("light") : QStringLiteral("dark");
    QString sheet;
    // In this block and the next two, arg() fills the literal before it is appended, so the
    // placeholders start again from %1 in each.
    sheet += QStringLiteral(
                 "QProgressBar { background: %1; border: 1px solid %1; border-radius: 0px; }"
                 "QProgressBar::chunk { background: %2; border: 1px solid %2; }")
                 .arg(hex_of("panel2"), hex_of("accent"));
    // The rule order matters: the drop-down first gets the field's background, then the later rule
    // of equal weight gives it %4.
    sheet += QStringLiteral(
                 "QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 6px; }"
                 "QComboBox:!editable, QComboBox::drop-down { background: %1; }"
                 "QComboBox::drop-down { border: none; border-left: 1px solid %3; width: 22px;"
                 " background: %4; }"
                 "QComboBox::down-arrow { image: url(:/quellor/ui/combo_arrow.png); width: 10px;"
                 " height: 10px; }"
                 "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
                 " selection-background-color: %5; selection-color: %2; outline: none; }")
                 .arg(hex_of("input"), hex_of("text"), hex_of("border"), hex_of("panel2"),
                      hex_of("selected"));
    // The 10px margins at both ends of a bar are the space in which the 10px arrow buttons sit,
    // placed relative to the margin; change these sizes together, or buttons and handle overlap or
    // leave a gap. The 24px minimum keeps the handle large enough to grab on very long pages.
    sheet += QStringLiteral(
                 "QScrollBar:vertical { background: %1; width: 12px; margin: 10px 0 10px 0;"
                 " border: none; }"
                 "QScrollBar:horizontal { background: %1; height: 12px; margin: 0 10px 0 10px;"
                 " border: none; }"
                 "QScrollBar::handle { background: %2; border: none; }"
                 "QScrollBar::handle:vertical { min-height: 24px; }"
                 "QScrollBar::handle:horizontal { min-width: 24px; }"
                 "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
                 "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
                 "QScrollBar::add-line, QScrollBar::sub-line { background: %1; border: none;"
                 " subcontrol-origin: margin; }"
                 "QScrollBar::add-line:vertical { height: 10px; subcontrol-position: bottom; }"
                 "QScrollBar::sub-line:vertical { height: 10px; subcontrol-position: top; }"
                 "QScrollBar::add-line:horizontal { width: 10px; subcontrol-position: right; }"
                 "QScrollBar::sub-line:horizontal { width: 10px; subcontrol-position: left; }"
                 "QScrollBar::up-arrow:vertical { image: url(:/quellor/ui/%4_up.png); }"
                 "QScrollBar::down-arrow:vertical { image: url(:/quellor/ui/%4_down.png); }"
                 "QScrollBar::left-arrow:horizontal { image: url(:/quellor/ui/%4_left.png); }"
                 "QScrollBar::right-arrow:horizontal { image: url(:/quellor/ui/%4_right.png); }")
                 .arg(trough, thumb, thumb_active, scheme);
    return sheet;
}

}  // namespace quellor::ui
