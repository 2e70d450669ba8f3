#pragma once

#include <cstdint>
#include <string>

namespace quellor::devservice {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// The colours of one painted sample portrait.
struct PortraitPalette {
    Rgb sky_top, sky_bottom, glow, skin, hair, coat, eyes;
};

// Paints a simple stylised bust (gradient sky, glow, shoulders, head, hair) and returns it as
// PNG bytes. Everything is drawn here, so the sample portraits are our own work.
std::string paint_sample_portrait(const PortraitPalette& palette, int width = 256,
                                  int height = 320);

}  // namespace quellor::devservice
