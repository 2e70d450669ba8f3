#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QFrame;
class QImage;
class QLabel;
class QPixmap;
class QProgressBar;
class QWidget;

namespace quellor::ui {

class RoundedButton;

struct PaletteEntry {
    std::string_view key;
    std::string_view hex;
};

// The one dark palette of the application; pages name these keys instead of choosing colours.
inline constexpr std::array<PaletteEntry, 25> COLORS = {{
    {"cobalt", "#0057FF"},       {"steel", "#C0C5CC"},       {"graphite", "#11161D"},
    {"onyx", "#050709"},         {"slate", "#5A6472"},       {"bg", "#050709"},
    {"panel", "#0B0F14"},        {"panel2", "#11161D"},      {"panel3", "#171D25"},
    {"border", "#252C35"},       {"border_soft", "#171D25"}, {"text", "#E9EDF2"},
    {"muted", "#8B949F"},        {"muted2", "#5A6472"},      {"accent", "#0057FF"},
    {"accent_hover", "#2872FF"}, {"accent_soft", "#0B1D45"}, {"success", "#62C89B"},
    {"warning", "#E2B45C"},      {"danger", "#E87979"},      {"button", "#151B23"},
    {"button_hover", "#202936"}, {"input", "#090D12"},       {"selected", "#102248"},
    {"white", "#FFFFFF"},
}};

// The palette colour of `key`; an unknown key gives an invalid colour.
QColor color(std::string_view key);
// A colour option value: a QColor, a "#rrggbb" text or a palette key. Invalid when none of these.
QColor color_from_variant(const QVariant& value);

// The product tagline shown in the window title and the full brand lockup.
inline constexpr std::string_view PRODUCT_TAGLINE = "Private AI characters on your own machine";

// The WCAG contrast ratio of two colours, from 1 (same luminance) to 21 (black on white).
double contrast_ratio(const QColor& first, const QColor& second);
// `over` painted with `opacity` (0 to 1) on top of `under`.
QColor blend(const QColor& over, const QColor& under, double opacity);
// The keyboard focus ring on `background`: the accent, or the text colour where the accent would
// not stand out at 3:1 (on accent-coloured buttons).
QColor focus_ring_colour(const QColor& background);
// The text of a disabled primary button: white dimmed towards the accent, still 3:1 on it.
QColor disabled_primary_foreground();

// The font table: each family the design names, tried first where it exists, then the free
// faces that scripts/install-deps.sh installs from Debian, in order. The system's own family
// comes last.
struct FontMapping {
    std::string_view family;
    std::array<std::string_view, 4> substitutes;  // empty entries are unused
};
inline constexpr std::array<FontMapping, 4> FONT_TABLE = {{
    {"Segoe UI", {"Inter", "Noto Sans", "Noto Color Emoji", ""}},
    {"Bahnschrift SemiBold", {"Bahnschrift", "Roboto Condensed", "Noto Sans", ""}},
    {"Segoe UI Symbol", {"Noto Sans Symbols2", "Noto Sans Symbols", "Inter", "Noto Color Emoji"}},
    {"Consolas", {"Noto Sans Mono", "DejaVu Sans Mono", "", ""}},
}};
// The families to ask for in place of `family`: itself, its substitutes, then the system's own.
QStringList font_families(std::string_view family);

// Fonts, through the table above.
QFont ui_font(int points, bool bold = false);      // "Segoe UI", else the system sans-serif
QFont brand_font(int points);                      // "Bahnschrift SemiBold", bold
QFont symbol_font(int points, bool bold = false);  // "Segoe UI Symbol" for arrows and glyphs
QFont mono_font(int points = 9);                   // "Consolas", else the system monospace

// Paints `widget` in `colour` (its own background, not inherited by transparent children).
void set_background(QWidget* widget, const QColor& colour);
// The background that `widget` shows: its own or its nearest painted ancestor's; `fallback`
// when none paints one.
QColor background_of(const QWidget* widget, const QColor& fallback = color("bg"));
void set_foreground(QWidget* widget, const QColor& colour);

// A label in foreground `text`, "Segoe UI" 10, on the parent's background. Options override:
// fg/foreground, bg/background (a colour), font (QFont), wraplength (pixels), anchor
// ("w", "e", "center").
QLabel* label(QWidget* parent, const QString& text, const QVariantMap& options = {});

// Every push button of the application: a primary (accent) or secondary rounded button.
// `options` override the defaults (RoundedButton option names).
RoundedButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                      bool primary = false, const QVariantMap& options = {});

// Rounds the corners of a rectangular frame with four corner overlays that paint `outside`
// beyond the curve and let the frame's own content (its fill, or a portrait running to its
// edge) show inside it; `fill` is kept for callers that name it. A second call on the same
// frame does nothing. Returns the frame.
QWidget* _round_frame_corners(QWidget* frame, int radius = 14,
                              std::optional<QColor> fill = std::nullopt,
                              std::optional<QColor> outside = std::nullopt,
                              std::function<void()> command = {});

// The brand image assets/quellor.png beside the program, read once; null when missing or broken.
const QImage& brand_image();
// The brand mark at `logical_size`, scaled smoothly for a screen of `device_pixel_ratio`.
QPixmap brand_mark_pixmap(const QImage& image, QSize logical_size, qreal device_pixel_ratio);
// The brand mark and wordmark (with the tagline unless compact), on the parent's background.
QFrame* brand_lockup(QWidget* parent, bool compact = false);
// The full lockup and the line under it, added to the top of `frame`'s vertical layout.
void add_branding(QWidget* frame);

// A progress bar in the accent look (the application style sheet colours every bar).
QProgressBar* accent_progress_bar(QWidget* parent);

// The Windows app theme from the AppsUseLightTheme value: light when it is non-zero or could
// not be read, dark when it is zero.
bool light_theme_from_registry(std::optional<std::uint32_t> value);

// The application style sheet: accent progress bars, combo boxes and themed scrollbars in the
// light or dark set.
QString application_style_sheet(bool light_scrollbars);

}  // namespace quellor::ui
