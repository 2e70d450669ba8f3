/*
 * Exercises the theme helpers by reading back what they produce: widget options, palettes,
 * rendered pixels and the application stylesheet. The slots fall into two groups. Some build a
 * bare parent widget, call one factory or corner helper and inspect the result. The others
 * construct a `QuellorApp`, replace its `theme_query` with a fixed answer, let the theme check
 * run, and then look at `scrollbars_light()`, the stylesheet or the drawn scrollbar. The
 * stylesheet belongs to `qApp` and so outlives a slot, which is why the app-level slots set their
 * own answer before they read it.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>

#include "app/quellor_app.h"
#include "ui/shell/theme_sync.h"
#include "ui/shell/window_frame.h"
#include "support/test_env.h"
#include "ui/widgets/rounded_button.h"
#include "ui/widgets/scrollable_page.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::ui::color;

// The palette, the factories, rounded frame corners, the brand lockup and the theme sync.
class ThemeTest : public QObject {
    Q_OBJECT

  private:
    // Picks the corner pieces by object name among the direct children only, so a corner piece
    // inside a nested frame is not counted for the outer one.
    static QList<QWidget*> corner_overlays(QWidget* frame) {
        QList<QWidget*> found;
        for (QWidget* child : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->objectName().startsWith(QLatin1String("round_corner_"))) {
                found << child;
            }
        }
        return found;
    }

  private Q_SLOTS:
    // The set collapses repeated keys, so the 25 counts distinct names. Values may repeat:
    // "accent" and "cobalt" are two keys for one colour. An unknown key has to yield an invalid
    // `QColor`, which callers can test with `isValid()`.
    void palette_has_25_distinct_keys() {
        std::set<std::string_view> keys;
        for (const auto& entry : quellor::ui::COLORS) {
            keys.insert(entry.key);
            QVERIFY(color(entry.key).isValid());
        }
        QCOMPARE(keys.size(), std::size_t{25});
        QCOMPARE(color("accent"), color("cobalt"));
        QVERIFY(!color("no_such_key").isValid());
    }

    // Looks at the requested family list, not at the font Qt ends up using. `value(0)` returns an
    // empty string for an empty list, so a font without families fails the comparison instead of
    // reading out of range.
    void fonts_name_the_preferred_family_first() {
        QCOMPARE(quellor::ui::ui_font(19, true).families().value(0), QStringLiteral("Segoe UI"));
        QVERIFY(quellor::ui::ui_font(19, true).bold());
        QCOMPARE(quellor::ui::mono_font().families().value(0), QStringLiteral("Consolas"));
        QCOMPARE(quellor::ui::mono_font().pointSize(), 9);
        // Each has a fallback that is installed.
        QVERIFY(quellor::ui::ui_font(10).families().size() >= 2);
        QVERIFY(quellor::ui::mono_font().families().size() >= 2);
    }

    // Options go in as palette keys such as "panel2" and come back from `cget` as resolved
    // `QColor` values. The long name "background" and the short name "bg" address the same option,
    // so an override under one is visible under the other.
    void button_factory_defaults_and_overrides() {
        QWidget parent;
        auto* primary = quellor::ui::button(&parent, "Install", {}, true);
        QCOMPARE(primary->cget("bg").value<QColor>(), color("accent"));
        QCOMPARE(primary->cget("fg").value<QColor>(), color("white"));
        QCOMPARE(primary->cget("activebackground").value<QColor>(), color("accent_hover"));
        QVERIFY(primary->cget("font").value<QFont>().bold());
        // Two options are overridden here; text colour, hover colour, disabled colour and padding
        // must keep their defaults. That shows overrides are merged over the defaults and do not
        // replace them as a set.
        auto* secondary = quellor::ui::button(&parent, "Cancel", {}, false,
                                              {{"background", "panel2"}, {"radius", 6}});
        QCOMPARE(secondary->cget("bg").value<QColor>(), color("panel2"));
        QCOMPARE(secondary->cget("fg").value<QColor>(), color("text"));
        QCOMPARE(secondary->cget("activebackground").value<QColor>(), color("button_hover"));
        QCOMPARE(secondary->cget("disabledforeground").value<QColor>(), color("muted2"));
        QCOMPARE(secondary->cget("radius").toInt(), 6);
        QCOMPARE(secondary->cget("padx").toInt(), 14);
        // Reached by Tab only, so a click leaves the focus where it was.
        QCOMPARE(secondary->focusPolicy(), Qt::TabFocus);
        QCOMPARE(secondary->cursor().shape(), Qt::PointingHandCursor);
    }

    void label_defaults() {
        QWidget parent;
        QLabel* plain = quellor::ui::label(&parent, "Hello");
        QCOMPARE(plain->palette().color(QPalette::WindowText), color("text"));
        QCOMPARE(plain->font().pointSize(), 10);
        // A `wraplength` is what turns word wrap on. The colour is again given as a palette key
        // and ends up in the label's `WindowText` role.
        QLabel* muted = quellor::ui::label(&parent, "Hi", {{"fg", "muted"}, {"wraplength", 300}});
        QCOMPARE(muted->palette().color(QPalette::WindowText), color("muted"));
        QVERIFY(muted->wordWrap());
    }

    // Calls the corner helper twice on one frame. The first call asks for radius 2, which is
    // raised to 4; the second asks for 20 and must change nothing, so there are still four
    // overlays of 4 by 4 pixels and the first click handler stays connected.
    void round_frame_corners_once_with_minimum_radius() {
        QWidget outside;
        quellor::ui::set_background(&outside, color("bg"));
        auto* frame = new QFrame(&outside);
        quellor::ui::set_background(frame, color("panel"));
        frame->resize(120, 80);
        // Shown before the resize below because Qt holds back resize events for hidden widgets
        // until they are shown, and the overlays have to move as soon as the frame changes size.
        outside.show();
        int clicks = 0;
        quellor::ui::_round_frame_corners(frame, 2, std::nullopt, std::nullopt,
                                          [&clicks] { ++clicks; });
        quellor::ui::_round_frame_corners(frame, 20);
        const QList<QWidget*> overlays = corner_overlays(frame);
        QCOMPARE(overlays.size(), 4);
        for (QWidget* overlay : overlays) {
            QCOMPARE(overlay->size(), QSize(4, 4));  // the radius is at least 4
        }

        // Flush with the corners, also after a resize; and above children added later.
        frame->resize(200, 100);
        auto* late_child = new QLabel("late", frame);
        late_child->show();
        auto* bottom_right = frame->findChild<QWidget*>("round_corner_bottom_right");
        // The frame is now 200 by 100 and the overlay 4 by 4, so its top left is at 200 - 4 = 196
        // and 100 - 4 = 96.
        QCOMPARE(bottom_right->pos(), QPoint(196, 96));
        // Qt keeps a widget's children in stacking order, and raising one moves it to the end of
        // the list. A higher index than the late label therefore means the corner is painted above
        // it.
        QVERIFY(frame->findChildren<QWidget*>().indexOf(bottom_right) >
                frame->findChildren<QWidget*>().indexOf(late_child));

        quellor::testing::click(bottom_right, QPointF(1, 1));
        QCOMPARE(clicks, 1);
        QCOMPARE(bottom_right->cursor().shape(), Qt::PointingHandCursor);
    }

    // The frame and its parent have different colours, so a pixel tells which of the two is
    // showing. With radius 14 the top left corner square covers 0 to 13: (0, 0) lies outside the
    // curve and shows the parent, while (13, 13), the innermost pixel of that square, is inside it
    // and shows the panel.
    void rounded_corner_shows_outside_colour_at_the_very_corner() {
        QWidget outside;
        quellor::ui::set_background(&outside, color("bg"));
        auto* frame = new QFrame(&outside);
        quellor::ui::set_background(frame, color("panel"));
        frame->setGeometry(0, 0, 100, 60);
        quellor::ui::_round_frame_corners(frame, 14);
        QImage image(100, 60, QImage::Format_ARGB32);
        frame->render(&image);
        QCOMPARE(QColor(image.pixel(0, 0)), color("bg"));
        QCOMPARE(QColor(image.pixel(99, 59)), color("bg"));
        QCOMPARE(QColor(image.pixel(13, 13)), color("panel"));
        QCOMPARE(QColor(image.pixel(50, 30)), color("panel"));
    }

    // Here a child covers the whole frame, so the corner pieces lie over the child and not over
    // the frame's own background. They may hide only what is outside the curve.
    void a_portrait_running_to_the_edge_follows_the_rounded_corner() {
        QWidget outside;
        quellor::ui::set_background(&outside, color("bg"));
        auto* frame = new QFrame(&outside);
        quellor::ui::set_background(frame, color("panel"));
        frame->setGeometry(0, 0, 100, 60);
        auto* portrait = new QWidget(frame);
        quellor::ui::set_background(portrait, color("accent"));
        portrait->setGeometry(0, 0, 100, 60);
        quellor::ui::_round_frame_corners(frame, 14);
        QImage image(100, 60, QImage::Format_ARGB32);
        frame->render(&image);
        QCOMPARE(QColor(image.pixel(0, 0)), color("bg"));
        QCOMPARE(QColor(image.pixel(99, 0)), color("bg"));
        // Inside the curve the portrait shows, not a patch of the card's own colour.
        QCOMPARE(QColor(image.pixel(10, 10)), color("accent"));
        // Mirror image of the check above: the bottom right corner square starts at (86, 46), and
        // (89, 49) is as far into it from the inner side as (10, 10) is in the top left one, well
        // inside the curve.
        QCOMPARE(QColor(image.pixel(89, 49)), color("accent"));
    }

    void font_table_resolves_to_installed_families() {
        const QStringList installed = QFontDatabase::families();
        const std::pair<const char*, QFont> fonts[] = {
            {"Segoe UI", quellor::ui::ui_font(10)},
            {"Bahnschrift SemiBold", quellor::ui::brand_font(29)},
            {"Segoe UI Symbol", quellor::ui::symbol_font(13, true)},
            {"Consolas", quellor::ui::mono_font()},
        };
        // Ties the list above to the theme's table: a family added to `FONT_TABLE` fails here
        // until it is listed with the factory that uses it.
        QCOMPARE(std::size(fonts), quellor::ui::FONT_TABLE.size());
        for (const auto& [family, font] : fonts) {
            // The designed family or one of its free stand-ins, never the system's fallback.
            QStringList table = quellor::ui::font_families(family);
            table.removeLast();
            QCOMPARE(table.first(), QString::fromLatin1(family));
            // `QFont::family()` would only repeat the request; `QFontInfo` reports the family that
            // was really matched on this machine.
            const QString resolved = QFontInfo(font).family();
            QVERIFY2(table.contains(resolved),
                     qPrintable(
                         QStringLiteral("%1 resolved to %2").arg(QLatin1String(family), resolved)));
            QVERIFY2(installed.contains(resolved), qPrintable(resolved));
        }
        // The wordmark's stand-in is a condensed face, narrower than the interface font.
        const QString word = QStringLiteral("QUELLOR");
        QFont ui_bold = quellor::ui::ui_font(29, true);
        // Both fonts are asked for at size 29, so the difference in advance comes from the
        // typeface and not from the point size.
        QVERIFY(QFontMetrics(quellor::ui::brand_font(29)).horizontalAdvance(word) <
                QFontMetrics(ui_bold).horizontalAdvance(word));
    }

    void disabled_primary_text_keeps_three_to_one() {
        // WCAG 2 relative luminance and contrast, computed here independently of the theme.
        const auto luminance = [](const QColor& c) {
            // Undoes the sRGB transfer curve for one channel in the range 0 to 1: a linear piece
            // near black and a power curve above it. The weights below sum to 1, so white has
            // luminance 1.
            const auto channel = [](double v) {
                return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
                   0.0722 * channel(c.blueF());
        };
        // Puts the lighter colour on top, so the order of arguments does not matter and the result
        // is at least 1. White on black gives 1.05 / 0.05 = 21.
        const auto contrast = [&](const QColor& a, const QColor& b) {
            const double la = luminance(a);
            const double lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        QWidget parent;
        auto* send =
            quellor::ui::button(&parent, "Thinking\u2026", [] {}, true, {{"state", "disabled"}});
        // `current_colours()` returns background first and text second, as they apply in the
        // present state. The pair is copied before the button is enabled, so the disabled colours
        // remain available for the comparison.
        const auto [background, foreground] = send->current_colours();
        QCOMPARE(background, color("accent"));
        QVERIFY2(contrast(foreground, background) >= 3.0,
                 qPrintable(QString::number(contrast(foreground, background))));
        // Still visibly disabled: dimmer than the enabled white text.
        send->configure("state", "normal");
        const QColor enabled = send->current_colours().second;
        // Asks for a gap of more than 1.0 in contrast, so a disabled text colour that is only
        // marginally dimmer than the enabled one does not pass. Together with the 3.0 above this
        // bounds the colour on both sides.
        QVERIFY(contrast(foreground, background) < contrast(enabled, background) - 1.0);
        QVERIFY(std::abs(quellor::ui::contrast_ratio(foreground, background) -
                         contrast(foreground, background)) < 1e-9);
    }

    void brand_mark_is_scaled_smoothly_for_the_screen() {
        // One-pixel black and white stripes: keeping every n-th pixel would give pure black,
        // smooth scaling gives the grey they blend into.
        QImage stripes(512, 512, QImage::Format_RGB32);
        for (int x = 0; x < 512; ++x) {
            const QRgb value = x % 2 == 0 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
            for (int y = 0; y < 512; ++y) {
                stripes.setPixel(x, y, value);
            }
        }
        for (const qreal ratio : {1.0, 1.5, 2.0}) {
            // The pixmap holds device pixels while the layout works in logical ones: at ratio 1.5
            // it must be 96 by 96 pixels and still report a logical size of 64 by 64.
            const QPixmap mark = quellor::ui::brand_mark_pixmap(stripes, QSize(64, 64), ratio);
            QCOMPARE(mark.devicePixelRatio(), ratio);
            QCOMPARE(mark.size(), QSize(qRound(64 * ratio), qRound(64 * ratio)));
            QCOMPARE(mark.deviceIndependentSize(), QSizeF(64, 64));
            const QColor middle = mark.toImage().pixelColor(mark.width() / 2, mark.height() / 2);
            // An even blend of 0 and 255 is about 127. The limits 64 and 192 leave room for the
            // filter's rounding but exclude both pure stripe colours.
            QVERIFY2(middle.red() > 64 && middle.red() < 192, qPrintable(middle.name()));
        }
    }

    void brand_lockup_keeps_the_marks_size() {
        QWidget parent;
        auto* full = quellor::ui::brand_lockup(&parent, false);
        auto* compact = quellor::ui::brand_lockup(&parent, true);
        auto* full_mark = full->findChild<QLabel*>("brand_mark");
        auto* compact_mark = compact->findChild<QLabel*>("brand_mark");
        // The brand image sits beside the test program: 512 / 8 and 512 / 13 pixels.
        QCOMPARE(full_mark->pixmap().size(), QSize(64, 64));
        // 512 / 13 is about 39.4, so the expected 40 means that a partial pixel is rounded up. The
        // compact form also leaves the tagline out altogether, which is why it is looked up as
        // null below.
        QCOMPARE(compact_mark->pixmap().size(), QSize(40, 40));
        QCOMPARE(full->findChild<QLabel*>("brand_wordmark")->text(), QStringLiteral("QUELLOR"));
        QVERIFY(full->findChild<QLabel*>("brand_tagline") != nullptr);
        QVERIFY(compact->findChild<QLabel*>("brand_tagline") == nullptr);
    }

    void theme_switch_reaches_scrollbars_and_drops_closed_windows() {
        quellor::testing::TempAppData data;
        auto root = std::make_unique<QWidget>();
        std::optional<bool> answer = false;  // Windows says dark
        auto* app = new quellor::app::QuellorApp(root.get(), true);
        // Captures `answer` by reference, so changing the variable further down is all it takes to
        // simulate the system switching its theme.
        app->theme().theme_query = [&answer] { return answer; };
        // Nothing calls `check_theme()` in this slot; the wait relies on the app asking by itself
        // within three seconds. Comparing the optional with `false` also rejects an empty one, so
        // this waits for a real "dark" answer.
        QVERIFY(QTest::qWaitFor([&] { return app->theme().last_answer() == false; }, 3000));
        QVERIFY(!app->theme().scrollbars_light());

        QDialog* kept = app->frame().themed_toplevel();
        QDialog* closed = app->frame().themed_toplevel();
        QCOMPARE(app->theme().themed_windows().size(), std::size_t{3});  // the main window first
        QCOMPARE(app->theme().themed_windows().front().data(), root.get());
        closed->close();  // deletes itself
        // The dialog is deleted through the event loop, so the pending deletion has to be
        // delivered before the list can be seen to drop it.
        quellor::testing::flush_deletions();

        answer = true;
        QVERIFY(QTest::qWaitFor([&] { return app->theme().scrollbars_light(); }, 3000));
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("#E5E7EB")));
        // Root and `kept` remain. The count is read after the switch, when the new theme has been
        // applied to the list and the closed dialog's entry must be gone.
        QCOMPARE(app->theme().themed_windows().size(), std::size_t{2});
        QCOMPARE(app->theme().themed_windows().back().data(), static_cast<QWidget*>(kept));
    }

    // Only an explicit zero means dark; a missing value and any other number mean light. Each case
    // is checked twice, first on the conversion function alone and then through the app, so a
    // failure shows which of the two is at fault.
    void registry_value_decides_the_scrollbar_colours() {
        struct Case {
            const char* name;
            std::optional<std::uint32_t> value;  // none: the value is missing
            bool light;
        };
        const Case cases[] = {
            {"missing value", std::nullopt, true},
            {"zero is dark", 0u, false},
            {"one is light", 1u, true},
            {"any other number is light", 7u, true},
        };
        for (const Case& c : cases) {
            QCOMPARE(quellor::ui::light_theme_from_registry(c.value), c.light);
            // Declared before `root`, so it is destroyed after it and the temporary app data lasts
            // as long as the window does.
            quellor::testing::TempAppData data;
            auto root = std::make_unique<QWidget>();
            auto* app = new quellor::app::QuellorApp(root.get(), true);
            app->theme().theme_query = [&c] {
                return quellor::ui::light_theme_from_registry(c.value);
            };
            app->theme().check_theme();
            QVERIFY2(app->theme().scrollbars_light() == c.light, c.name);
            // `QColor::name()` gives lower-case hex digits while the light colour is written in
            // capitals, hence the comparison without regard to case.
            QVERIFY2(qApp->styleSheet().contains(
                         c.light ? QStringLiteral("#E5E7EB") : color("slate").name(),
                         Qt::CaseInsensitive),
                     c.name);
        }
    }

    // Goes one step past the stylesheet text and samples the colours the bar is really painted in.
    // An empty answer is expected to look like the dark theme.
    void scrollbars_are_drawn_in_the_theme_colours() {
        struct Case {
            const char* name;
            std::optional<bool> answer;  // none: no system answer (Linux)
            QColor trough;
            QColor thumb;
        };
        const Case cases[] = {
            {"no answer: dark", std::nullopt, color("panel"), color("slate")},
            {"light", true, QColor(0xE5, 0xE7, 0xEB), QColor(0x9A, 0xA3, 0xAF)},
        };
        for (const Case& c : cases) {
            quellor::testing::TempAppData data;
            auto root = std::make_unique<QWidget>();
            root->resize(900, 500);
            auto* app = new quellor::app::QuellorApp(root.get(), true);
            app->theme().theme_query = [&c] { return c.answer; };
            app->theme().check_theme();
            // A page of the shell that scrolls, as a long list makes it.
            QWidget* page =
                quellor::ui::make_scrollable_page(app->frame().prepare_app_page("Chats"));
            auto* tall = new QWidget(page);
            // 3000 pixels of content in a window 500 high force the vertical scrollbar to appear;
            // without overflow there would be no visible bar to sample.
            tall->setMinimumHeight(3000);
            page->layout()->addWidget(tall);
            root->show();
            quellor::testing::flush_deletions();
            QScrollBar* bar = nullptr;
            for (QScrollBar* found : root->findChildren<QScrollBar*>()) {
                // The window may contain other scrollbars that are hidden or horizontal, so only a
                // visible vertical one qualifies.
                if (found->isVisible() && found->orientation() == Qt::Vertical) {
                    bar = found;
                }
            }
            QVERIFY2(bar != nullptr, c.name);
            QCOMPARE(bar->width(), 12);
            const auto drawn = quellor::testing::drawn_scrollbar_colours(bar);
            QCOMPARE(drawn.thumb, c.thumb);
            QCOMPARE(drawn.trough, c.trough);
        }
    }

    // "No answer" is kept apart from "dark": the scrollbars stay dark, yet `last_answer()` must
    // remain empty and not become false. A missing registry value is a different case, as the
    // conversion turns that into a definite "light".
    void no_answer_keeps_the_dark_scrollbars() {
        quellor::testing::TempAppData data;
        auto root = std::make_unique<QWidget>();
        auto* app = new quellor::app::QuellorApp(root.get(), true);
        app->theme().theme_query = [] { return std::optional<bool>(); };
        app->theme().check_theme();
        QVERIFY(!app->theme().scrollbars_light());
        QVERIFY(!app->theme().last_answer().has_value());
        QVERIFY(qApp->styleSheet().contains(color("slate").name(), Qt::CaseInsensitive));
    }
};

// The class is declared in a source file, so its moc output must be included below it, where the
// full class definition is already visible.
QUELLOR_UI_TEST_MAIN(ThemeTest)
#include "theme_test.moc"
