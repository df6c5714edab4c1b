/*
 * Draws the window icon once into a static RGBA buffer and wraps it in a pixbuf. Each pixel is
 * sampled on a 4 × 4 grid: the share of samples inside the rounded square sets its alpha, and the
 * share of those that also lie on the dot or ring blends its colour from dark toward green.
 */
#include "app/window_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace app {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

// Clamping into [7, 25] finds the nearest point of the inner square, and the point is inside when
// it lies within radius 7 of that. At (1, 1) the nearest point is (7, 7), distance² 72 > 49, so
// the corner is cut off.
bool in_rounded_square(double x, double y) {
    constexpr double r = 7.0;
    const double cx = std::clamp(x, r, kSize - r);
    const double cy = std::clamp(y, r, kSize - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_green(double x, double y) {
    const double d = std::hypot(x - kSize / 2.0, y - kSize / 2.0);
    return d <= 4.5 || (d >= 8.5 && d <= 11.0);
}

}  // namespace

GdkPixbuf* make_window_icon() {
    static std::array<guchar, kSize * kSize * 4> pixels = [] {
        std::array<guchar, kSize * kSize * 4> p{};
        constexpr double dark[3] = {0x0a, 0x0f, 0x0b};
        constexpr double green[3] = {0x3e, 0xe0, 0x7f};
        for (int py = 0; py < kSize; ++py) {
            for (int px = 0; px < kSize; ++px) {
                int square = 0, ring = 0;
                for (int sy = 0; sy < kSamples; ++sy) {
                    for (int sx = 0; sx < kSamples; ++sx) {
                        const double x = px + (sx + 0.5) / kSamples;
                        const double y = py + (sy + 0.5) / kSamples;
                        if (in_rounded_square(x, y)) {
                            ++square;
                            if (in_green(x, y)) ++ring;
                        }
                    }
                }
                // With 8 of 16 samples covered and 4 of those green, g is 0.5 and alpha is
                // lround(127.5) = 128.
                const double g = square ? static_cast<double>(ring) / square : 0.0;
                guchar* out = &p[static_cast<std::size_t>((py * kSize + px) * 4)];
                for (int c = 0; c < 3; ++c) out[c] = static_cast<guchar>(std::lround(dark[c] * (1 - g) + green[c] * g));
                out[3] = static_cast<guchar>(std::lround(255.0 * square / (kSamples * kSamples)));
            }
        }
        return p;
    }();
    // No destroy function is passed, so each pixbuf borrows the static buffer, which lives as long
    // as the process.
    return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4, nullptr,
                                    nullptr);
}

}  // namespace app
