/*
 * Exercises a custom-drawn button with no window on screen. The tests build a button without a
 * parent, send it mouse, key, enter and leave events directly, and read back its size, outline,
 * colours and flags. A counter serves as the command, so a test can tell whether a click, a key, a
 * direct call or an accessibility action really ran it. Sizes that depend on text are worked out
 * from font metrics, while default padding and radius are repeated as literals and have to change
 * along with the widget.
 */
#include <QAccessible>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QTest>

#include "ui/widgets/rounded_button.h"
#include "ui/widgets/theme.h"
#include "ui_test_helpers.h"

using quellor::testing::click;
using quellor::testing::send_enter;
using quellor::testing::send_leave;
using quellor::testing::send_mouse;
using quellor::ui::RoundedButton;

Q_DECLARE_METATYPE(QVariantMap)

// The rounded button: its size rules, drawing, pointer and key handling, options and what
// assistive technologies see of it.
class RoundedButtonTest : public QObject {
    Q_OBJECT

  private:
    // Counts how often the command ran. The command captures this, so a Counter must stay in place
    // and outlive its button; the tests declare it first, and locals are destroyed in reverse
    // order.
    struct Counter {
        int runs = 0;
        RoundedButton::Command command() {
            return [this] { ++runs; };
        }
    };

  private Q_SLOTS:
    // Qt Test calls this first and then runs requested_size once per row. Sizes that depend on the
    // font are marked -1 and worked out there.
    void requested_size_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<int>("expected_width");   // -1: text width + 2 * padx
        QTest::addColumn<int>("expected_height");  // -1: line height + 2 * pady

        QTest::newRow("text and default padding") << "Continue" << QVariantMap{} << -1 << -1;
        QTest::newRow("size 30 whatever the text")
            << "A very long label" << QVariantMap{{"size", 30}} << 30 << 30;
        // Empty text counts as one pixel wide: 1 + 2 * 14 = 29.
        QTest::newRow("empty text shrinks to the padding")
            << "" << QVariantMap{{"padx", 14}, {"pady", 8}} << 29 << -1;
        // The width would be 1 + 0 here, and a line of text without padding is also expected to
        // stay within 24, so both sides land on the minimum.
        QTest::newRow("never below 24 pixels")
            << "" << QVariantMap{{"padx", 0}, {"pady", 0}} << 24 << 24;
        QTest::newRow("size below the minimum") << "x" << QVariantMap{{"size", 10}} << 24 << 24;
        QTest::newRow("width that is not a number is ignored")
            << "Go" << QVariantMap{{"width", "wide"}} << -1 << -1;
    }

    void requested_size() {
        QFETCH(QString, text);
        QFETCH(QVariantMap, options);
        QFETCH(int, expected_width);
        QFETCH(int, expected_height);
        RoundedButton button(nullptr, text, {}, options);
        const QFontMetrics metrics(quellor::ui::ui_font(10));
        // These fallbacks repeat the button's own default padding; a changed default must be
        // changed here too.
        const int padx = options.value("padx", 14).toInt();
        const int pady = options.value("pady", 8).toInt();
        const int width = expected_width >= 0
                              ? expected_width
                              : std::max(1, metrics.horizontalAdvance(text)) + 2 * padx;
        const int height = expected_height >= 0 ? expected_height : metrics.height() + 2 * pady;
        QCOMPARE(button.sizeHint(), QSize(std::max(24, width), std::max(24, height)));
        QCOMPARE(button.size(), button.sizeHint());
    }

    void width_in_characters_counts_digits_of_at_least_8_pixels() {
        RoundedButton button(nullptr, "Go", {}, {{"width", 20}});
        const int digit =
            std::max(8, QFontMetrics(quellor::ui::ui_font(10)).horizontalAdvance(QLatin1Char('0')));
        // No padding is added in this mode. With a digit advance of 7 the width is 20 * 8 = 160;
        // with 9 it is 180.
        QCOMPARE(button.sizeHint().width(), 20 * digit);
    }

    void configuring_text_recomputes_the_size() {
        RoundedButton button(nullptr, "A much longer caption");
        const int wide = button.sizeHint().width();
        button.configure("text", QString());
        QVERIFY(button.sizeHint().width() < wide);
        QCOMPARE(button.sizeHint().width(), std::max(24, 1 + 2 * 14));
    }

    void tiny_button_draws_nothing() {
        // The outline is inset by one pixel on every side, so a side of 2 leaves 2 - 2 = 0 to
        // fill; one such side is enough to draw nothing.
        for (const QSize size : {QSize(2, 40), QSize(40, 2), QSize(1, 1)}) {
            RoundedButton button(nullptr, "Hi");
            button.resize(size);
            QVERIFY(button.outline().isEmpty());
            QImage image(size, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            // DrawChildren alone leaves out the window background, which could otherwise fill the
            // image and hide whether the button itself painted.
            button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    QCOMPARE(qAlpha(image.pixel(x, y)), 0);
                }
            }
        }
        QVERIFY(!RoundedButton::outline_for(3, 3, 11).isEmpty());
    }

    void radius_is_clamped_to_half_the_shape() {
        // A 30-pixel-high button has a 28-pixel shape: at most radius 14.
        QCOMPARE(RoundedButton::outline_for(100, 30, 50), RoundedButton::outline_for(100, 30, 14));
        // Radius 13 must still differ, which shows that the limit is 14 and not something lower.
        QVERIFY(RoundedButton::outline_for(100, 30, 13) != RoundedButton::outline_for(100, 30, 14));
        QCOMPARE(RoundedButton::outline_for(100, 30, -5), RoundedButton::outline_for(100, 30, 0));
        // Radius 0 gives square corners; any radius cuts the corner pixel off.
        const QPolygonF square = RoundedButton::outline_for(100, 30, 0);
        QVERIFY(square.containsPoint(QPointF(1.5, 1.5), Qt::OddEvenFill));
        QVERIFY(square.boundingRect() == QRectF(QPointF(1, 1), QPointF(99, 29)));
        QVERIFY(!RoundedButton::outline_for(100, 30, 11)
                     .containsPoint(QPointF(1.5, 1.5), Qt::OddEvenFill));
    }

    void outline_follows_the_corner_splines() {
        // Each corner curve starts r/2 before the corner: with r = 10 the top edge runs straight
        // from x = 1 + 5 to x = 99 - 5, and the corner point itself lies outside.
        const QPolygonF shape = RoundedButton::outline_for(100, 40, 10);
        // The exact number of points, 288, is part of the check: sampling the curves differently
        // fails here even if the shape looks the same.
        QCOMPARE(shape.size(), 12 * 24);
        // contains looks for a vertex and not for a covered area, so the ends of the curves must
        // themselves be among the points. The right edge follows the same sum: it runs straight
        // from y = 1 + 5 = 6.
        QVERIFY(shape.contains(QPointF(6, 1)));
        QVERIFY(shape.contains(QPointF(94, 1)));
        QVERIFY(shape.contains(QPointF(99, 6)));
        QVERIFY(!shape.contains(QPointF(1, 1)));
    }

    void paints_its_colours_inside_the_shape_only() {
        // Empty text keeps glyphs away from the centre pixel, which is compared with the
        // background colour.
        RoundedButton button(nullptr, "", {}, {{"bg", "#102248"}, {"size", 40}});
        QImage image(40, 40, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        button.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        QCOMPARE(QColor(image.pixel(20, 20)), QColor("#102248"));
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    void click_runs_the_command_and_release_bounds_count_as_inside() {
        Counter counter;
        RoundedButton button(nullptr, "Go", counter.command());
        click(&button);
        QCOMPARE(counter.runs, 1);
        // The last pixel is at width - 1 and height - 1, so this point is just past it and still
        // has to count as inside.
        click(&button, QPointF(button.width(), button.height()));
        QCOMPARE(counter.runs, 2);
        // The corner lies outside the drawn outline, so hits go by the widget's rectangle and not
        // by the rounded shape.
        click(&button, QPointF(0, 0));
        QCOMPARE(counter.runs, 3);
    }

    void press_move_out_and_release_does_not_invoke() {
        Counter counter;
        RoundedButton button(nullptr, "Go", counter.command());
        const QPointF inside(button.width() / 2.0, button.height() / 2.0);
        const QPointF outside(button.width() + 20, button.height() / 2.0);
        send_enter(&button);
        send_mouse(&button, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton);
        QVERIFY(button.pressed());
        // A move event names no changed button; the left button being held goes in the last
        // argument.
        send_mouse(&button, QEvent::MouseMove, outside, Qt::NoButton, Qt::LeftButton);
        QVERIFY(!button.pressed());  // the pressed look clears at once
        QVERIFY(!button.hovered());
        send_mouse(&button, QEvent::MouseButtonRelease, outside);
        QCOMPARE(counter.runs, 0);

        // Out and back in before releasing: the press was cancelled all the same.
        send_mouse(&button, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton);
        send_mouse(&button, QEvent::MouseMove, outside, Qt::NoButton, Qt::LeftButton);
        send_mouse(&button, QEvent::MouseMove, inside, Qt::NoButton, Qt::LeftButton);
        // Hover comes back with the pointer but the press does not, so the release below runs
        // nothing.
        QVERIFY(button.hovered());
        send_mouse(&button, QEvent::MouseButtonRelease, inside);
        QCOMPARE(counter.runs, 0);
    }

    void hover_and_press_show_the_active_colours() {
        RoundedButton button(
            nullptr, "Go", {},
            {{"bg", "#111111"}, {"fg", "#222222"}, {"activebackground", "#333333"}});
        using Pair = std::pair<QColor, QColor>;
        QCOMPARE(button.current_colours(), Pair(QColor("#111111"), QColor("#222222")));
        send_enter(&button);
        // The active foreground was not given: it is the normal one.
        QCOMPARE(button.current_colours(), Pair(QColor("#333333"), QColor("#222222")));
        send_leave(&button);
        QCOMPARE(button.current_colours(), Pair(QColor("#111111"), QColor("#222222")));
    }

    void disabled_button_ignores_everything_but_leaving() {
        Counter counter;
        RoundedButton button(nullptr, "Go", counter.command(),
                             {{"bg", "#111111"}, {"disabledforeground", "#444444"}});
        // Hover is set before disabling, so that the leave event further down has a flag to clear;
        // once disabled, the button no longer takes hover on.
        send_enter(&button);
        QVERIFY(button.hovered());
        button.configure("state", "disabled");
        using Pair = std::pair<QColor, QColor>;
        QCOMPARE(button.current_colours(), Pair(QColor("#111111"), QColor("#444444")));
        send_leave(&button);  // leaving still clears the flags
        QVERIFY(!button.hovered());

        send_enter(&button);
        QVERIFY(!button.hovered());
        send_mouse(&button, QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton,
                   Qt::LeftButton);
        QVERIFY(!button.pressed());
        send_mouse(&button, QEvent::MouseButtonRelease, QPointF(5, 5));
        QTest::keyClick(&button, Qt::Key_Space);
        QTest::keyClick(&button, Qt::Key_Return);
        // invoke() reports whether a command ran, and the disabled state blocks direct calls as
        // well as events.
        QVERIFY(!button.invoke());
        QCOMPARE(counter.runs, 0);

        button.configure("state", "normal");
        QVERIFY(button.invoke());
        QCOMPARE(counter.runs, 1);
    }

    void space_and_return_invoke() {
        Counter counter;
        // takefocus makes the button reachable by Tab and by click. keyClick delivers straight to
        // the widget, so the test needs no real focus.
        RoundedButton button(nullptr, "Go", counter.command(), {{"takefocus", true}});
        QCOMPARE(button.focusPolicy(), Qt::StrongFocus);
        QTest::keyClick(&button, Qt::Key_Space);
        QTest::keyClick(&button, Qt::Key_Return);
        QTest::keyClick(&button, Qt::Key_A);
        QCOMPARE(counter.runs, 2);
        RoundedButton silent(nullptr, "No command");
        QVERIFY(!silent.invoke());
    }

    void options_aliases_and_fallbacks() {
        RoundedButton button(nullptr, "Go");
        // Long names are aliases of the short ones, and bad entries must not stop the good ones in
        // the same map from being applied.
        button.configure({{"background", "#010203"},
                          {"foreground", "accent"},
                          {"relief", "raised"},
                          {"no_such_option", 5},
                          {"text_offset", "nonsense"},
                          {"font", "not a font"}});
        QCOMPARE(button.cget("bg").value<QColor>(), QColor("#010203"));
        QCOMPARE(button.cget("background").value<QColor>(), QColor("#010203"));
        QCOMPARE(button.cget("fg").value<QColor>(), quellor::ui::color("accent"));
        QCOMPARE(button.cget("activebackground").value<QColor>(), QColor("#010203"));
        QCOMPARE(button.cget("text_offset").toList(), (QVariantList{0, 0}));
        const QFont font = button.cget("font").value<QFont>();
        QCOMPARE(font.families().value(0), QStringLiteral("Segoe UI"));
        QCOMPARE(font.pointSize(), 10);
        QVERIFY(!button.cget("no_such_option").isValid());
        QCOMPARE(button.cget("objectName").toString(), QString());  // widget's own property
        QCOMPARE(button.cget("radius").toInt(), 11);
        QCOMPARE(button.cget("anchor").toString(), QStringLiteral("center"));
        QCOMPARE(button.cget("state").toString(), QStringLiteral("normal"));
        button.configure("font", "DejaVu Sans,13");
        QCOMPARE(button.cget("font").value<QFont>().pointSize(), 13);
        // An invalid QVariant turns into 0; it does not bring the default padding of 14 back.
        button.configure("padx", QVariant());
        QCOMPARE(button.cget("padx").toInt(), 0);
    }

    void text_anchor_and_offset() {
        RoundedButton button(nullptr, "Go", {},
                             {{"padx", 12}, {"text_offset", QVariantList{3, -2}}});
        button.resize(200, 40);
        // Centre: 200 / 2 + 3 = 103 and 40 / 2 - 2 = 18. The padding plays no part here.
        QCOMPARE(button.text_anchor_point(), QPointF(103, 18));
        button.configure("anchor", "WEST");
        // Left: padding 12 + offset 3 = 15. A full name in capitals is accepted like the short
        // letter below.
        QCOMPARE(button.text_anchor_point(), QPointF(15, 18));
        button.configure("anchor", "e");
        // Right: 200 - 12 + 3 = 191, as the offset is added and not mirrored.
        QCOMPARE(button.text_anchor_point(), QPointF(191, 18));
    }

    void accessible_as_a_push_button() {
        Counter counter;
        RoundedButton button(nullptr, "Save", counter.command());
        // The interface is fetched once and kept, so the later checks show that it reads the
        // button's current state.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&button);
        QVERIFY(face != nullptr);
        QCOMPARE(face->role(), QAccessible::Button);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Save"));
        QVERIFY(!face->state().disabled);
        QAccessibleActionInterface* actions = face->actionInterface();
        QVERIFY(actions != nullptr);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(counter.runs, 1);

        button.configure("text", "Save all");
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Save all"));
        button.setAccessibleName("Store everything");
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Store everything"));

        button.configure("state", "disabled");
        QVERIFY(face->state().disabled);
        // A disabled button offers no actions, and calling press by name must still run nothing.
        QVERIFY(actions->actionNames().isEmpty());
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(counter.runs, 1);
    }
};

QUELLOR_UI_TEST_MAIN(RoundedButtonTest)
#include "rounded_button_test.moc"
