#include "dev_service/png_painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "store/png_chunks.h"

namespace quellor::devservice {

namespace {

std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * std::clamp(t, 0.0, 1.0)));
}

Rgb blend(Rgb a, Rgb b, double t) {
    return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)};
}

// Signed distance-like value of an ellipse: below 1 inside.
double ellipse(double x, double y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx;
    const double dy = (y - cy) / ry;
    return dx * dx + dy * dy;
}

}  // namespace

std::string paint_sample_portrait(const PortraitPalette& p, int width, int height) {
    std::vector<Rgb> pixels(static_cast<std::size_t>(width) * height);
    const double w = width;
    const double h = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb c = blend(p.sky_top, p.sky_bottom, y / h);
            const double glow = ellipse(x, y, w * 0.5, h * 0.38, w * 0.55, h * 0.45);
            if (glow < 1.0) {
                c = blend(c, p.glow, (1.0 - glow) * 0.55);
            }
            // Shoulders and coat, shaded towards the bottom.
            if (ellipse(x, y, w * 0.5, h * 0.98, w * 0.52, h * 0.3) < 1.0) {
                c = blend(p.coat, Rgb{0, 0, 0}, (y / h - 0.7) * 0.8);
            }
            // Neck.
            if (std::fabs(x - w * 0.5) < w * 0.07 && y > h * 0.5 && y < h * 0.76) {
                c = blend(p.skin, Rgb{0, 0, 0}, 0.18);
            }
            // Head with a soft shade on one side.
            const double head = ellipse(x, y, w * 0.5, h * 0.42, w * 0.18, h * 0.17);
            if (head < 1.0) {
                c = blend(p.skin, Rgb{0, 0, 0}, std::max(0.0, (x - w * 0.5) / (w * 0.18)) * 0.2);
            }
            // Hair: a cap over the top of the head.
            if (ellipse(x, y, w * 0.5, h * 0.36, w * 0.19, h * 0.13) < 1.0 && y < h * 0.37) {
                c = blend(p.hair, p.glow, (h * 0.3 - y) / (h * 0.2) * 0.25);
            }
            // Eyes.
            for (const double ex : {w * 0.44, w * 0.56}) {
                if (ellipse(x, y, ex, h * 0.43, w * 0.018, h * 0.012) < 1.0) {
                    c = p.eyes;
                }
            }
            pixels[static_cast<std::size_t>(y) * width + x] = c;
        }
    }

    std::string rgb;
    rgb.reserve(pixels.size() * 3);
    for (const Rgb& c : pixels) {
        rgb += static_cast<char>(c.r);
        rgb += static_cast<char>(c.g);
        rgb += static_cast<char>(c.b);
    }
    return store::png::encode_rgb(static_cast<std::uint32_t>(width),
                                  static_cast<std::uint32_t>(height), rgb);
}

}  // namespace quellor::devservice
