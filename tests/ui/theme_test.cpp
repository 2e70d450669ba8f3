#include <cstdint>
#include <memory>
#include <set>

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QTest>

#include "app/quellor_app.h"
#include "support/test_env.h"
#include "ui/rounded_button.h"
#include "ui/theme.h"
#include "ui_test_helpers.h"

using quellor::ui::color;

// The palette, the factories, rounded frame corners, the brand lockup and the theme sync.
class ThemeTest : public QObject {
    Q_OBJECT

  private:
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

    void fonts_name_the_preferred_family_first() {
        QCOMPARE(quellor::ui::ui_font(19, true).families().value(0), QStringLiteral("Segoe UI"));
        QVERIFY(quellor::ui::ui_font(19, true).bold());
        QCOMPARE(quellor::ui::mono_font().families().value(0), QStringLiteral("Consolas"));
        QCOMPARE(quellor::ui::mono_font().pointSize(), 9);
        // Each has a fallback that is installed.
        QVERIFY(quellor::ui::ui_font(10).families().size() >= 2);
        QVERIFY(quellor::ui::mono_font().families().size() >= 2);
    }

    void button_factory_defaults_and_overrides() {
        QWidget parent;
        auto* primary = quellor::ui::button(&parent, "Install", {}, true);
        QCOMPARE(primary->cget("bg").value<QColor>(), color("accent"));
        QCOMPARE(primary->cget("fg").value<QColor>(), color("white"));
        QCOMPARE(primary->cget("activebackground").value<QColor>(), color("accent_hover"));
        QVERIFY(primary->cget("font").value<QFont>().bold());
        auto* secondary = quellor::ui::button(&parent, "Cancel", {}, false,
                                              {{"background", "panel2"}, {"radius", 6}});
        QCOMPARE(secondary->cget("bg").value<QColor>(), color("panel2"));
        QCOMPARE(secondary->cget("fg").value<QColor>(), color("text"));
        QCOMPARE(secondary->cget("activebackground").value<QColor>(), color("button_hover"));
        QCOMPARE(secondary->cget("disabledforeground").value<QColor>(), color("muted2"));
        QCOMPARE(secondary->cget("radius").toInt(), 6);
        QCOMPARE(secondary->cget("padx").toInt(), 14);
        QCOMPARE(secondary->focusPolicy(), Qt::NoFocus);
        QCOMPARE(secondary->cursor().shape(), Qt::PointingHandCursor);
    }

    void label_defaults() {
        QWidget parent;
        QLabel* plain = quellor::ui::label(&parent, "Hello");
        QCOMPARE(plain->palette().color(QPalette::WindowText), color("text"));
        QCOMPARE(plain->font().pointSize(), 10);
        QLabel* muted = quellor::ui::label(&parent, "Hi", {{"fg", "muted"}, {"wraplength", 300}});
        QCOMPARE(muted->palette().color(QPalette::WindowText), color("muted"));
        QVERIFY(muted->wordWrap());
    }

    void round_frame_corners_once_with_minimum_radius() {
        QWidget outside;
        quellor::ui::set_background(&outside, color("bg"));
        auto* frame = new QFrame(&outside);
        quellor::ui::set_background(frame, color("panel"));
        frame->resize(120, 80);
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
        QCOMPARE(bottom_right->pos(), QPoint(196, 96));
        QVERIFY(frame->findChildren<QWidget*>().indexOf(bottom_right) >
                frame->findChildren<QWidget*>().indexOf(late_child));

        quellor::testing::click(bottom_right, QPointF(1, 1));
        QCOMPARE(clicks, 1);
        QCOMPARE(bottom_right->cursor().shape(), Qt::PointingHandCursor);
    }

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

    void brand_lockup_shrinks_the_mark_by_keeping_every_nth_pixel() {
        QWidget parent;
        auto* full = quellor::ui::brand_lockup(&parent, false);
        auto* compact = quellor::ui::brand_lockup(&parent, true);
        auto* full_mark = full->findChild<QLabel*>("brand_mark");
        auto* compact_mark = compact->findChild<QLabel*>("brand_mark");
        // The brand image sits beside the test program: 512 / 8 and 512 / 13 pixels.
        QCOMPARE(full_mark->pixmap().size(), QSize(64, 64));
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
        app->theme_query = [&answer] { return answer; };
        QVERIFY(QTest::qWaitFor([&] { return app->_last_windows_light_theme == false; }, 3000));
        QVERIFY(!app->scrollbars_light());

        QDialog* kept = app->themed_toplevel();
        QDialog* closed = app->themed_toplevel();
        QCOMPARE(app->_themed_windows.size(), std::size_t{3});  // the main window first
        QCOMPARE(app->_themed_windows.front().data(), root.get());
        closed->close();  // deletes itself
        quellor::testing::flush_deletions();

        answer = true;
        QVERIFY(QTest::qWaitFor([&] { return app->scrollbars_light(); }, 3000));
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("#E5E7EB")));
        QCOMPARE(app->_themed_windows.size(), std::size_t{2});
        QCOMPARE(app->_themed_windows.back().data(), static_cast<QWidget*>(kept));
    }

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
            quellor::testing::TempAppData data;
            auto root = std::make_unique<QWidget>();
            auto* app = new quellor::app::QuellorApp(root.get(), true);
            app->theme_query = [&c] { return quellor::ui::light_theme_from_registry(c.value); };
            app->_check_windows_theme();
            QVERIFY2(app->scrollbars_light() == c.light, c.name);
            QVERIFY2(qApp->styleSheet().contains(
                         c.light ? QStringLiteral("#E5E7EB") : color("slate").name(),
                         Qt::CaseInsensitive),
                     c.name);
        }
    }

    void no_answer_keeps_the_dark_scrollbars() {
        quellor::testing::TempAppData data;
        auto root = std::make_unique<QWidget>();
        auto* app = new quellor::app::QuellorApp(root.get(), true);
        app->theme_query = [] { return std::optional<bool>(); };
        app->_check_windows_theme();
        QVERIFY(!app->scrollbars_light());
        QVERIFY(!app->_last_windows_light_theme.has_value());
        QVERIFY(qApp->styleSheet().contains(color("slate").name(), Qt::CaseInsensitive));
    }
};

QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
