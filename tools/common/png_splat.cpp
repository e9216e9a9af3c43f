/*
 * Draws in two passes over the points: fitView finds the zoom and the centre, then writeSplatPng
 * lets Canvas::splat paint each point with a depth test. Both passes leave out the same points
 * through inFront, so whatever is drawn was also counted in the fit. The depth per pixel makes the
 * order of drawing matter only between points of equal depth. libpng writes the finished pixels.
 */
#include "png_splat.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorlane::tools {
namespace {

constexpr float kNearest = 0.1f;  // metres; closer points are not drawn
constexpr std::array<std::uint8_t, 3> kBackground = {24, 26, 32};
constexpr std::array<std::array<float, 3>, 6> kTints = {{{1.0f, 0.35f, 0.3f},
                                                         {0.3f, 0.6f, 1.0f},
                                                         {0.35f, 1.0f, 0.4f},
                                                         {1.0f, 0.85f, 0.3f},
                                                         {0.85f, 0.4f, 1.0f},
                                                         {0.3f, 1.0f, 0.95f}}};

// Also guards the divisions by z in fitView and splat.
bool inFront(const float* v) {
    return v[2] > kNearest && std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Maps x/z and y/z to pixels so that all points fit with a margin.
struct View {
    float focal = 1, centreU = 0, centreV = 0;
};

View fitView(const std::vector<SplatCloud>& clouds) {
    // The ranges start reversed, so the first accepted point sets all four limits, and lowA >
    // highA remains true if there is none.
    float lowA = std::numeric_limits<float>::max(), highA = -lowA, lowB = lowA, highB = -lowA;
    for (const SplatCloud& cloud : clouds) {
        for (std::uint32_t i = 0; i < cloud.pointCount; ++i) {
            const float* v = cloud.vertices + 6 * std::size_t{i};
            if (!inFront(v)) continue;
            const float a = v[0] / v[2], b = v[1] / v[2];
            lowA = std::min(lowA, a);
            highA = std::max(highA, a);
            lowB = std::min(lowB, b);
            highB = std::max(highB, b);
        }
    }
    View view;
    if (lowA > highA) return view;  // nothing in front of the camera
    // A single point spans nothing; the lower limit avoids a division by zero.
    const float spanA = std::max(highA - lowA, 1e-3f), spanB = std::max(highB - lowB, 1e-3f);
    // The smaller scale fits both directions, and 0.94 leaves 3 % free at each end of the tighter
    // one. Spans of 1 and 1 give 0.94 * 848, about 797.
    view.focal = 0.94f * std::min(kSplatWidth / spanA, kSplatHeight / spanB);
    view.centreU = kSplatWidth / 2.0f - view.focal * (lowA + highA) / 2.0f;
    // The sign differs from centreU because y points up while rows count down.
    view.centreV = kSplatHeight / 2.0f + view.focal * (lowB + highB) / 2.0f;
    return view;
}

class Canvas {
public:
    // Depths start at the largest float so that a first point passes the depth test.
    Canvas()
        : mPixels(std::size_t{3} * kSplatWidth * kSplatHeight),
          mDepth(std::size_t{kSplatWidth} * kSplatHeight, std::numeric_limits<float>::max()) {
        for (std::size_t i = 0; i < mPixels.size(); i += 3)
            std::copy(kBackground.begin(), kBackground.end(), mPixels.begin() + i);
    }

    // A square whose side shrinks with distance, about 5 mm across in the scene.
    void splat(const View& view, const float* v, const std::array<float, 3>& colour) {
        const float fu = view.centreU + view.focal * v[0] / v[2];
        const float fw = view.centreV - view.focal * v[1] / v[2];
        // The slack of 8 pixels is more than the largest half side, so squares reaching in from
        // outside are kept. Testing before the rounding keeps huge values out of the int casts.
        if (!(fu > -8 && fu < kSplatWidth + 8 && fw > -8 && fw < kSplatHeight + 8)) return;
        const int u = static_cast<int>(std::lround(fu)), w = static_cast<int>(std::lround(fw));
        // A focal length of 800 gives 2 at 1 m, a square of 5 pixels; the limits allow 3 to 9.
        const int half =
            std::clamp(static_cast<int>(std::lround(view.focal * 0.0025f / v[2])), 1, 4);
        for (int y = std::max(0, w - half); y <= std::min(kSplatHeight - 1, w + half); ++y) {
            for (int x = std::max(0, u - half); x <= std::min(kSplatWidth - 1, u + half); ++x) {
                const std::size_t at = std::size_t{kSplatWidth} * y + x;
                if (v[2] >= mDepth[at]) continue;
                mDepth[at] = v[2];
                for (int c = 0; c < 3; ++c)
                    mPixels[3 * at + c] = static_cast<std::uint8_t>(
                        std::lround(std::clamp(colour[c], 0.0f, 1.0f) * 255.0f));
            }
        }
    }

    const std::vector<std::uint8_t>& pixels() const { return mPixels; }

private:
    std::vector<std::uint8_t> mPixels;
    std::vector<float> mDepth;
};

}  // namespace

bool writeSplatPng(const std::string& path, const std::vector<SplatCloud>& clouds, bool tint,
                   std::string& error) {
    const View view = fitView(clouds);
    Canvas canvas;
    for (std::size_t c = 0; c < clouds.size(); ++c) {
        // The seventh cloud gets the first tint again.
        const std::array<float, 3>& mix = kTints[c % kTints.size()];
        for (std::uint32_t i = 0; i < clouds[c].pointCount; ++i) {
            const float* v = clouds[c].vertices + 6 * std::size_t{i};
            if (!inFront(v)) continue;
            std::array<float, 3> colour = {v[3], v[4], v[5]};
            if (tint) {
                for (int k = 0; k < 3; ++k) colour[k] = 0.65f * colour[k] + 0.35f * mix[k];
            }
            canvas.splat(view, v, colour);
        }
    }
    // libpng's simplified interface needs the struct zeroed and its version set.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kSplatWidth;
    image.height = kSplatHeight;
    image.format = PNG_FORMAT_RGB;
    // The zeros ask for no conversion to 8 bits and for tightly packed rows, as Canvas stores
    // them.
    if (!png_image_write_to_file(&image, path.c_str(), 0, canvas.pixels().data(), 0, nullptr)) {
        error = image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace quorlane::tools
