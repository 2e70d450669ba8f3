// Paints the built-in character's portrait: a stylised, painted-looking bust drawn entirely
// from gradients and curves, so the asset is our own work and can be regenerated at will.
#include <cmath>
#include <cstdio>
#include <random>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

constexpr int W = 768;
constexpr int H = 1152;

QColor rgba(int r, int g, int b, int a = 255) {
    return QColor(r, g, b, a);
}

void soft_glow(QPainter& p, QPointF centre, qreal radius, QColor inner) {
    QRadialGradient g(centre, radius);
    g.setColorAt(0, inner);
    QColor outer = inner;
    outer.setAlpha(0);
    g.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, radius, radius);
}

void background(QPainter& p) {
    QLinearGradient sky(0, 0, 0, H);
    sky.setColorAt(0.0, rgba(38, 56, 72));
    sky.setColorAt(0.45, rgba(66, 88, 102));
    sky.setColorAt(1.0, rgba(24, 32, 42));
    p.fillRect(0, 0, W, H, sky);

    // A tall workshop window behind her, washed out by fog.
    QPainterPath window;
    window.addRoundedRect(QRectF(120, 90, 528, 640), 260, 220);
    QLinearGradient glass(0, 90, 0, 730);
    glass.setColorAt(0, rgba(176, 196, 204, 150));
    glass.setColorAt(1, rgba(120, 146, 160, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(glass);
    p.drawPath(window);
    p.setPen(QPen(rgba(40, 52, 62, 150), 10));
    p.drawLine(QPointF(384, 96), QPointF(384, 730));
    p.drawLine(QPointF(126, 400), QPointF(642, 400));
    p.setPen(QPen(rgba(52, 66, 78, 180), 16));
    p.setBrush(Qt::NoBrush);
    p.drawPath(window);

    // Distant harbour lights in the fog.
    const QPointF lights[] = {{180, 560}, {228, 548}, {560, 570}, {606, 540}, {520, 600}};
    for (const QPointF& light : lights) {
        soft_glow(p, light, 34, rgba(255, 214, 150, 90));
        soft_glow(p, light, 6, rgba(255, 236, 200, 220));
    }
    soft_glow(p, QPointF(384, 420), 420, rgba(214, 226, 230, 70));

    // Book spines on shelves to either side.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> width(16, 30), height(70, 110), hue(0, 5);
    const QColor spines[] = {rgba(110, 46, 38), rgba(52, 74, 60), rgba(128, 96, 52),
                             rgba(44, 58, 86),  rgba(94, 70, 58), rgba(70, 40, 56)};
    for (int shelf = 0; shelf < 5; ++shelf) {
        const qreal base = 250 + shelf * 190;
        for (int side = 0; side < 2; ++side) {
            qreal x = side == 0 ? -6 : 652;
            const qreal end = side == 0 ? 110 : W + 6;
            while (x < end) {
                const int w = width(rng);
                const int h = height(rng);
                QLinearGradient shade(x, 0, x + w, 0);
                QColor c = spines[hue(rng)];
                shade.setColorAt(0, c.darker(140));
                shade.setColorAt(0.4, c);
                shade.setColorAt(1, c.darker(170));
                p.setPen(Qt::NoPen);
                p.setBrush(shade);
                p.drawRoundedRect(QRectF(x, base - h, w, h), 3, 3);
                p.setBrush(rgba(210, 180, 110, 120));
                p.drawRect(QRectF(x + 3, base - h + 14, w - 6, 3));
                x += w + 2;
            }
        }
        p.setBrush(rgba(46, 32, 26));
        p.drawRect(QRectF(-10, base, 130, 14));
        p.drawRect(QRectF(648, base, 130, 14));
    }
    // Fog over everything behind her.
    QLinearGradient fog(0, 0, 0, H);
    fog.setColorAt(0, rgba(150, 170, 180, 40));
    fog.setColorAt(0.6, rgba(150, 170, 180, 70));
    fog.setColorAt(1, rgba(20, 26, 34, 120));
    p.fillRect(0, 0, W, H, fog);
}

void hair_back(QPainter& p) {
    QPainterPath back;
    back.moveTo(250, 520);
    back.cubicTo(190, 360, 240, 200, 384, 186);
    back.cubicTo(530, 176, 600, 330, 532, 560);
    back.cubicTo(556, 640, 540, 720, 500, 740);
    back.lineTo(270, 740);
    back.cubicTo(228, 720, 222, 620, 250, 520);
    QLinearGradient g(0, 180, 0, 700);
    g.setColorAt(0, rgba(122, 58, 34));
    g.setColorAt(1, rgba(70, 30, 20));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(back);
}

void body(QPainter& p) {
    // Neck.
    QPainterPath neck;
    neck.moveTo(338, 590);
    neck.cubicTo(340, 640, 334, 690, 310, 730);
    neck.cubicTo(300, 760, 300, 800, 310, 820);
    neck.lineTo(458, 820);
    neck.cubicTo(468, 800, 468, 760, 458, 730);
    neck.cubicTo(434, 690, 428, 640, 430, 590);
    neck.closeSubpath();
    QLinearGradient skin(336, 0, 432, 0);
    skin.setColorAt(0, rgba(196, 142, 112));
    skin.setColorAt(0.5, rgba(226, 176, 146));
    skin.setColorAt(1, rgba(184, 128, 100));
    p.setPen(Qt::NoPen);
    p.setBrush(skin);
    p.drawPath(neck);
    // Shadow under the jaw.
    QLinearGradient jaw(0, 590, 0, 670);
    jaw.setColorAt(0, rgba(120, 70, 52, 170));
    jaw.setColorAt(1, rgba(120, 70, 52, 0));
    p.setBrush(jaw);
    p.drawPath(neck);

    // Cream shirt collar.
    QPainterPath shirt;
    shirt.moveTo(290, 712);
    shirt.cubicTo(330, 770, 438, 770, 478, 712);
    shirt.lineTo(540, 1152);
    shirt.lineTo(228, 1152);
    shirt.closeSubpath();
    QLinearGradient cream(0, 712, 0, 1152);
    cream.setColorAt(0, rgba(236, 226, 206));
    cream.setColorAt(1, rgba(186, 174, 152));
    p.setBrush(cream);
    p.drawPath(shirt);
    QPainterPath collar_l, collar_r;
    collar_l.moveTo(312, 716);
    collar_l.cubicTo(326, 770, 352, 808, 384, 826);
    collar_l.lineTo(326, 858);
    collar_l.cubicTo(298, 810, 292, 760, 312, 716);
    collar_r.moveTo(456, 716);
    collar_r.cubicTo(442, 770, 416, 808, 384, 826);
    collar_r.lineTo(442, 858);
    collar_r.cubicTo(470, 810, 476, 760, 456, 716);
    p.setBrush(rgba(246, 240, 226));
    p.drawPath(collar_l);
    p.drawPath(collar_r);
    p.setPen(QPen(rgba(170, 154, 128, 160), 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(collar_l);
    p.drawPath(collar_r);

    // Moss-green wool cardigan over the shoulders.
    QPainterPath coat_l, coat_r;
    coat_l.moveTo(0, 1152);
    coat_l.lineTo(0, 850);
    coat_l.cubicTo(40, 800, 110, 778, 190, 760);
    coat_l.cubicTo(240, 748, 276, 732, 296, 712);
    coat_l.cubicTo(318, 820, 348, 960, 356, 1152);
    coat_l.closeSubpath();
    coat_r.moveTo(W, 1152);
    coat_r.lineTo(W, 850);
    coat_r.cubicTo(728, 800, 658, 778, 578, 760);
    coat_r.cubicTo(528, 748, 492, 732, 472, 712);
    coat_r.cubicTo(450, 820, 420, 960, 412, 1152);
    coat_r.closeSubpath();
    QLinearGradient wool(0, 712, W, 1152);
    wool.setColorAt(0, rgba(58, 86, 66));
    wool.setColorAt(0.5, rgba(44, 70, 54));
    wool.setColorAt(1, rgba(28, 46, 38));
    p.setPen(Qt::NoPen);
    p.setBrush(wool);
    p.drawPath(coat_l);
    p.drawPath(coat_r);
    // Knit ribbing along the front edges and light on the shoulders.
    p.setPen(QPen(rgba(82, 116, 90, 200), 5, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 11; ++i) {
        const qreal t = i / 10.0;
        const QPointF left(298 + t * 58, 722 + t * 420);
        const QPointF right(470 - t * 58, 722 + t * 420);
        p.drawLine(left, left + QPointF(-26, 4));
        p.drawLine(right, right + QPointF(26, 4));
    }
    soft_glow(p, QPointF(160, 800), 160, rgba(120, 160, 128, 70));
    soft_glow(p, QPointF(610, 800), 160, rgba(120, 160, 128, 45));
    // Buttons.
    for (int i = 0; i < 3; ++i) {
        const QPointF at(362 - i * 4, 930 + i * 90);
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(150, 112, 70));
        p.drawEllipse(at, 11, 11);
        p.setBrush(rgba(196, 156, 104));
        p.drawEllipse(at - QPointF(3, 3), 4, 4);
    }
    // Leather apron strap over the right shoulder.
    QPainterPath strap;
    strap.moveTo(530, 730);
    strap.cubicTo(508, 860, 474, 1010, 452, 1152);
    strap.lineTo(488, 1152);
    strap.cubicTo(508, 1010, 542, 866, 566, 740);
    strap.closeSubpath();
    QLinearGradient leather(450, 0, 556, 0);
    leather.setColorAt(0, rgba(104, 64, 40));
    leather.setColorAt(1, rgba(150, 96, 60));
    p.setBrush(leather);
    p.drawPath(strap);
    p.setPen(QPen(rgba(220, 190, 140, 140), 2, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawPath(strap);
    // A brass ring on the strap.
    p.setPen(QPen(rgba(212, 172, 96), 6));
    p.drawEllipse(QPointF(500, 1000), 18, 18);
}

void face(QPainter& p) {
    // Ears.
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(206, 150, 120));
    p.drawEllipse(QPointF(264, 470), 22, 40);
    p.drawEllipse(QPointF(504, 470), 22, 40);

    QPainterPath head;
    head.moveTo(384, 262);
    head.cubicTo(470, 262, 512, 330, 508, 430);
    head.cubicTo(504, 520, 470, 586, 420, 618);
    head.cubicTo(400, 630, 368, 630, 348, 618);
    head.cubicTo(298, 586, 264, 520, 260, 430);
    head.cubicTo(256, 330, 298, 262, 384, 262);
    QRadialGradient skin(QPointF(360, 420), 260);
    skin.setColorAt(0, rgba(244, 200, 170));
    skin.setColorAt(0.6, rgba(228, 176, 144));
    skin.setColorAt(1, rgba(180, 120, 94));
    p.setBrush(skin);
    p.drawPath(head);
    // Light from the window on her left cheek, shadow on the right.
    p.save();
    p.setClipPath(head);
    soft_glow(p, QPointF(320, 400), 150, rgba(255, 226, 204, 90));
    soft_glow(p, QPointF(500, 470), 110, rgba(150, 90, 70, 80));
    // Cheeks.
    soft_glow(p, QPointF(318, 508), 48, rgba(226, 120, 110, 80));
    soft_glow(p, QPointF(452, 508), 48, rgba(226, 120, 110, 70));
    p.restore();

    // Brows.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(rgba(96, 48, 30), 9, Qt::SolidLine, Qt::RoundCap));
    QPainterPath brow_l, brow_r;
    brow_l.moveTo(296, 408);
    brow_l.cubicTo(314, 388, 346, 384, 366, 396);
    brow_r.moveTo(402, 392);
    brow_r.cubicTo(424, 380, 456, 384, 474, 402);
    p.drawPath(brow_l);
    p.drawPath(brow_r);

    // Eyes: almond whites, green-grey irises, lids and lashes.
    auto eye = [&](QPointF c, bool left) {
        QPainterPath white;
        white.moveTo(c + QPointF(-34, 2));
        white.cubicTo(c + QPointF(-18, -20), c + QPointF(18, -20), c + QPointF(34, 0));
        white.cubicTo(c + QPointF(16, 16), c + QPointF(-18, 16), c + QPointF(-34, 2));
        p.setPen(Qt::NoPen);
        p.setBrush(rgba(246, 240, 232));
        p.drawPath(white);
        p.save();
        p.setClipPath(white);
        QRadialGradient iris(c + QPointF(left ? 3 : -1, 0), 16);
        iris.setColorAt(0, rgba(40, 60, 44));
        iris.setColorAt(0.35, rgba(86, 120, 92));
        iris.setColorAt(1, rgba(46, 70, 58));
        p.setBrush(iris);
        p.drawEllipse(c + QPointF(left ? 3 : -1, 0), 16, 16);
        p.setBrush(rgba(18, 20, 22));
        p.drawEllipse(c + QPointF(left ? 3 : -1, 0), 6, 6);
        p.setBrush(rgba(255, 255, 255, 230));
        p.drawEllipse(c + QPointF(left ? -3 : -7, -6), 4, 4);
        // Upper lid shadow.
        QLinearGradient lid(0, c.y() - 20, 0, c.y() - 4);
        lid.setColorAt(0, rgba(120, 70, 56, 160));
        lid.setColorAt(1, rgba(120, 70, 56, 0));
        p.setBrush(lid);
        p.drawRect(QRectF(c.x() - 40, c.y() - 22, 80, 20));
        p.restore();
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(rgba(54, 30, 24), 4, Qt::SolidLine, Qt::RoundCap));
        QPainterPath lash;
        lash.moveTo(c + QPointF(-36, 3));
        lash.cubicTo(c + QPointF(-18, -21), c + QPointF(18, -21), c + QPointF(36, -1));
        p.drawPath(lash);
        p.setPen(QPen(rgba(170, 110, 90, 150), 2.5));
        QPainterPath crease;
        crease.moveTo(c + QPointF(-28, -14));
        crease.cubicTo(c + QPointF(-12, -30), c + QPointF(14, -30), c + QPointF(30, -14));
        p.drawPath(crease);
    };
    eye(QPointF(332, 440), true);
    eye(QPointF(438, 440), false);

    // Nose: a soft shadow along one side and a light tip.
    p.setPen(QPen(rgba(170, 108, 84, 170), 4, Qt::SolidLine, Qt::RoundCap));
    QPainterPath nose;
    nose.moveTo(398, 470);
    nose.cubicTo(404, 494, 408, 510, 402, 520);
    p.drawPath(nose);
    p.setPen(QPen(rgba(160, 96, 76, 150), 3.5, Qt::SolidLine, Qt::RoundCap));
    QPainterPath nostrils;
    nostrils.moveTo(372, 524);
    nostrils.cubicTo(378, 530, 392, 531, 402, 524);
    p.drawPath(nostrils);
    soft_glow(p, QPointF(386, 512), 16, rgba(255, 224, 200, 120));

    // Mouth: a small, knowing half-smile.
    QPainterPath lips;
    lips.moveTo(346, 566);
    lips.cubicTo(366, 556, 378, 560, 386, 562);
    lips.cubicTo(396, 558, 410, 554, 430, 562);
    lips.cubicTo(414, 586, 366, 592, 346, 566);
    QLinearGradient rose(0, 554, 0, 590);
    rose.setColorAt(0, rgba(180, 86, 82));
    rose.setColorAt(1, rgba(200, 110, 100));
    p.setPen(Qt::NoPen);
    p.setBrush(rose);
    p.drawPath(lips);
    p.setPen(QPen(rgba(120, 52, 50), 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath line;
    line.moveTo(344, 565);
    line.cubicTo(370, 572, 404, 572, 434, 558);
    p.drawPath(line);
    soft_glow(p, QPointF(394, 578), 9, rgba(255, 220, 210, 110));

    // Freckles over the nose and cheeks.
    std::mt19937 rng(11);
    std::normal_distribution<double> dx(0, 46), dy(0, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(160, 96, 70, 90));
    for (int i = 0; i < 38; ++i) {
        const QPointF at(386 + dx(rng), 492 + dy(rng));
        p.drawEllipse(at, 2.2, 2.2);
    }
}

void hair_front(QPainter& p) {
    // Loose fringe swept to her left, with locks falling by the ears.
    QPainterPath fringe;
    fringe.moveTo(256, 450);
    fringe.cubicTo(240, 320, 300, 236, 392, 232);
    fringe.cubicTo(480, 228, 530, 300, 514, 440);
    fringe.cubicTo(500, 380, 470, 330, 430, 318);
    fringe.cubicTo(390, 360, 330, 370, 296, 356);
    fringe.cubicTo(280, 380, 268, 410, 256, 450);
    QLinearGradient g(250, 230, 520, 450);
    g.setColorAt(0, rgba(168, 84, 46));
    g.setColorAt(0.5, rgba(134, 62, 36));
    g.setColorAt(1, rgba(92, 40, 24));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(fringe);

    // Side locks.
    QPainterPath lock_l, lock_r;
    lock_l.moveTo(262, 430);
    lock_l.cubicTo(248, 500, 262, 580, 240, 650);
    lock_l.cubicTo(276, 610, 290, 540, 284, 460);
    lock_l.closeSubpath();
    lock_r.moveTo(508, 420);
    lock_r.cubicTo(526, 500, 512, 570, 534, 640);
    lock_r.cubicTo(496, 600, 486, 530, 490, 450);
    lock_r.closeSubpath();
    p.drawPath(lock_l);
    p.drawPath(lock_r);

    // Loose bun on top.
    QRadialGradient bun(QPointF(420, 196), 80);
    bun.setColorAt(0, rgba(176, 92, 52));
    bun.setColorAt(1, rgba(110, 48, 28));
    p.setBrush(bun);
    p.drawEllipse(QPointF(414, 208), 82, 62);

    // Strands as painted strokes, kept inside the hair.
    QPainterPath hair = fringe;
    hair.addEllipse(QPointF(414, 208), 82, 62);
    p.save();
    p.setClipPath(hair);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-10, 10);
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 46; ++i) {
        const double t = i / 45.0;
        QPainterPath s;
        const QPointF start(300 + t * 190 + jitter(rng), 250 + jitter(rng));
        s.moveTo(start);
        s.cubicTo(start + QPointF(-30 - t * 20, 40), start + QPointF(-60 - t * 40, 80 + t * 20),
                  start + QPointF(-90 + t * 40 + jitter(rng), 110 + t * 60));
        const int tone = static_cast<int>(150 + 60 * std::sin(i * 1.7));
        p.setPen(QPen(rgba(tone, tone / 2, tone / 4, 110), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(s);
    }
    for (int i = 0; i < 18; ++i) {
        const double a = i / 17.0 * 6.2;
        QPainterPath s;
        const QPointF c(414, 208);
        s.moveTo(c + QPointF(std::cos(a) * 20, std::sin(a) * 14));
        s.quadTo(c + QPointF(std::cos(a + 0.8) * 80, std::sin(a + 0.8) * 60),
                 c + QPointF(std::cos(a + 1.6) * 70, std::sin(a + 1.6) * 52));
        p.setPen(QPen(rgba(200, 116, 66, 90), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(s);
    }
    p.restore();
    // A stray curl by her cheek.
    p.setPen(QPen(rgba(150, 70, 40, 200), 4, Qt::SolidLine, Qt::RoundCap));
    QPainterPath curl;
    curl.moveTo(294, 360);
    curl.cubicTo(270, 420, 300, 470, 282, 530);
    p.drawPath(curl);

    // A pencil pushed through the bun.
    p.save();
    p.translate(414, 200);
    p.rotate(-28);
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(214, 168, 60));
    p.drawRect(QRectF(-130, -7, 220, 14));
    p.setBrush(rgba(236, 206, 160));
    QPainterPath tip;
    tip.moveTo(90, -7);
    tip.lineTo(118, 0);
    tip.lineTo(90, 7);
    p.drawPath(tip);
    p.setBrush(rgba(40, 40, 40));
    p.drawEllipse(QPointF(116, 0), 3, 3);
    p.setBrush(rgba(190, 80, 80));
    p.drawRect(QRectF(-140, -7, 12, 14));
    p.restore();
}

void finish(QPainter& p) {
    // A vignette and a faint painterly grain.
    QRadialGradient v(QPointF(W / 2.0, H * 0.42), H * 0.75);
    v.setColorAt(0.55, rgba(0, 0, 0, 0));
    v.setColorAt(1, rgba(6, 10, 14, 170));
    p.fillRect(0, 0, W, H, v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    QImage image(W, H, QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        background(p);
        hair_back(p);
        body(p);
        face(p);
        hair_front(p);
        finish(p);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG", 9)) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
