/*
 * Builds a synthetic stereo pair from a list of textured planes and reports the disparities a
 * matcher should recover. render tabulates one stripe profile per layer, sorts the layers nearest
 * first, and then, for each pixel of either view, finds the texture coordinates (u, v) in the left
 * image and samples the first layer that covers them. The right view is traced backwards through
 * the rotation, so both images read the same texture and differ only by geometry and noise.
 * Rendering the left view also counts the pixels showing each layer, and the expected_* figures
 * rely on those counts. The preset functions at the end fill in a Layout for render.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parvex::scene {
namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: small, fast and the same on every platform, unlike the
// standard distributions.
uint64_t mix(uint64_t x) {
    // The added constant keeps input 0 from mapping to 0, which the shifts and multiplications
    // below would leave unchanged.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The state is a plain counter and mix does the scrambling, so the n-th draw depends only on
    // the seed and n. Adding, removing or reordering a draw changes what all later draws return.
    uint64_t next() { return mix(state_++); }
    // Keeps the top 53 bits and scales them by 2^-53, which gives an exact double in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    int between(int lo, int hi) {  // inclusive
        // Needs hi >= lo; hi == lo - 1 would make the divisor zero.
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }

private:
    uint64_t state_;
};

// A layer's stripe profile, tabulated at 1/kSteps pixel over a period long
// enough that the views never see it repeat.
constexpr int kSteps = 32;

struct Profile {
    std::vector<float> table;
    double period = 0.0;  // pixels
    double band_height = 32.0;
    uint64_t band_seed = 0;

    float at(double u) const {
        // fmod keeps the sign of u, so negative coordinates are moved up by one period.
        double p = std::fmod(u, period);
        if (p < 0.0) p += period;
        const double t = p * kSteps;
        size_t i = static_cast<size_t>(t);
        // A tiny negative u plus the period can round to the period itself, giving an index one
        // past the end. With the index held at the last entry, f becomes 1 and the result is
        // table[0], the correct wrapped value.
        if (i >= table.size()) i = table.size() - 1;
        const size_t j = (i + 1) % table.size();
        const float f = static_cast<float>(t - static_cast<double>(i));
        return table[i] + (table[j] - table[i]) * f;
    }

    // Each horizontal band shows the stripes shifted by its own offset; a
    // one-row ramp joins neighbouring bands.
    double band_offset(int64_t band) const {
        // Offsets run from 0 to 255.9375 pixels in steps of 1/16, which is two table entries, so a
        // whole-pixel u still lands exactly on an entry after the shift.
        return static_cast<double>(mix(band_seed ^ static_cast<uint64_t>(band)) % 4096) / 16.0;
    }

    float sample(double u, double v) const {
        const double b = v / band_height;
        const double k = std::floor(b);
        const double into = (b - k) * band_height;  // rows into the band
        const int64_t band = static_cast<int64_t>(k);
        const float here = at(u + band_offset(band));
        // With a band height of 32, rows 0 to 31 of a band show its own stripes, and only
        // positions between rows 31 and 32 blend into the next band. The blend therefore matters
        // for the right view, whose rotated rows fall at fractional v; without it the texture
        // would jump there.
        if (into < band_height - 1.0) return here;
        const float there = at(u + band_offset(band + 1));
        const float w = static_cast<float>(into - (band_height - 1.0));
        return here + (there - here) * w;
    }
};

Profile make_profile(const Texture &texture, double period, uint64_t seed) {
    Random random(seed);
    Profile profile;
    profile.period = period;
    profile.band_height = std::max(2.0, texture.band_height);
    // Drawn before any stripe, so the band offsets of a given seed do not depend on the stripe
    // parameters.
    profile.band_seed = random.next();
    const size_t n = static_cast<size_t>(period * kSteps);
    profile.table.resize(n);

    const int low = std::clamp(texture.low, 0, 255);
    const int high = std::clamp(texture.high, low, 255);
    // A step larger than the whole range could never be met, so it is capped at high - low.
    const int min_step = std::min(texture.min_step, high - low);
    auto next_level = [&](int previous) {
        for (int attempt = 0; attempt < 64; ++attempt) {
            const int level = random.between(low, high);
            if (std::abs(level - previous) >= min_step) return level;
        }
        // Even a capped step can be out of reach from a middle level: with a range of 0 to 100 and
        // a step of 100, nothing qualifies from 50. After 64 failed draws the end of the range
        // farther from the previous level is taken, so the loop always finishes.
        return previous - low >= high - previous ? low : high;
    };

    // Stripe boundaries with a linear ramp centred on each.
    const double ramp = std::max(1.0 / kSteps, texture.edge_width);
    // Half a ramp is taken from each end of a stripe, so a width of ramp + 0.5 leaves at least
    // half a pixel of flat level and neighbouring ramps never overlap.
    const double min_width = std::max(ramp + 0.5, texture.min_width);
    const double max_width = std::max(min_width, texture.max_width);
    int level = random.between(low, high);
    double start = 0.0;
    size_t i = 0;
    while (i < n) {
        double end = start + min_width + (max_width - min_width) * random.uniform();
        if (end > period - 1.0) end = period;  // the last stripe closes the period
        const int following = next_level(level);
        for (; i < n; ++i) {
            const double u = static_cast<double>(i) / kSteps;
            // i carries over between stripes: this one stops where its ramp ends, and the next
            // continues from the same entry at the level the ramp reached. For a boundary at 10
            // and a ramp of 1, u = 9.5 has weight 0, u = 10 has 0.5, and u = 10.5 belongs to the
            // next stripe.
            if (u >= end + 0.5 * ramp) break;
            if (u >= end - 0.5 * ramp && end < period) {
                const double w = (u - (end - 0.5 * ramp)) / ramp;
                profile.table[i] = static_cast<float>(level + (following - level) * w);
            } else {
                profile.table[i] = static_cast<float>(level);
            }
        }
        level = following;
        start = end;
    }
    return profile;
}

// A layer prepared for rendering: rectangle scaled to pixels, disparity limited to zero or below,
// texture tabulated. index survives the sort and leads back to the layer's place in the Layout.
struct PlacedLayer {
    double disparity;
    bool background;
    double x0, y0, x1, y1;  // left-image rectangle, pixels
    size_t index;           // into the Layout's layers
    Profile profile;

    bool covers(double u, double v) const {
        // Right and bottom edges are exclusive, so rectangles sharing an edge do not both claim a
        // pixel.
        return background || (u >= x0 && u < x1 && v >= y0 && v < y1);
    }
};

// Adds uniform noise in [-noise, noise), rounds to the nearest level and clamps to 0..255. The
// noise comes from the key alone, so it does not depend on the order in which pixels are drawn.
uint8_t to_sample(double value, double noise, uint64_t key) {
    if (noise > 0.0) {
        const double n = static_cast<double>(mix(key) >> 11) * (1.0 / 9007199254740992.0);
        value += (2.0 * n - 1.0) * noise;
    }
    const double rounded = std::floor(value + 0.5);
    return static_cast<uint8_t>(std::clamp(rounded, 0.0, 255.0));
}

}  // namespace

// The halving is done in integers, matching the principal point used elsewhere. A width of 640
// gives 320 / 0.4986, about 641.8 pixels.
float focal_length(uint32_t width) { return static_cast<float>(width >> 1) / 0.4986f; }

std::array<double, 9> rotation_matrix(const Rotation &rotation) {
    const double y = rotation.yaw * kPi / 180.0;
    const double p = rotation.pitch * kPi / 180.0;
    const double r = rotation.roll * kPi / 180.0;
    const double ry[9] = {std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
    const double rx[9] = {1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)};
    const double rz[9] = {std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
    auto multiply = [](const double *a, const double *b, double *out) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    };
    // multiply writes its output while still reading its inputs, so the intermediate product needs
    // its own array.
    double zx[9];
    std::array<double, 9> out{};
    multiply(rz, rx, zx);
    multiply(zx, ry, out.data());
    return out;
}

bool right_to_left(const Layout &layout, double disparity, double x, double y, double *u, double *v) {
    const double f = focal_length(layout.width);
    const double cx = static_cast<double>(layout.width >> 1);
    const double cy = static_cast<double>(layout.height >> 1);
    const auto r = rotation_matrix(layout.rotation);
    // The ray in right-camera coordinates, turned back into the world (R^T).
    const double c[3] = {(x - cx) / f, (y - cy) / f, 1.0};
    const double wx = r[0] * c[0] + r[3] * c[1] + r[6] * c[2];
    const double wy = r[1] * c[0] + r[4] * c[1] + r[7] * c[2];
    const double wz = r[2] * c[0] + r[5] * c[1] + r[8] * c[2];
    // Directions parallel to the planes or pointing away from them never meet one. The outputs are
    // left unwritten in that case, and the negated test rejects NaN as well.
    if (!(wz > 0.0)) return false;
    // A plane of disparity d lies at depth F·b / -d; seen from the right
    // camera centre (b, 0, 0), its point projects into the left view at the
    // direction's image plus -d.
    *u = f * wx / wz - std::min(disparity, 0.0) + cx;
    *v = f * wy / wz + cy;
    return true;
}

Scene render(const Layout &layout) {
    Scene scene;
    const uint32_t w = layout.width;
    const uint32_t h = layout.height;
    scene.width = w;
    scene.height = h;
    scene.left.assign(static_cast<size_t>(w) * h, 0);
    scene.right.assign(static_cast<size_t>(w) * h, 0);
    scene.focal = focal_length(w);
    const double f = scene.focal;
    const double cx = static_cast<double>(w >> 1);
    const double cy = static_cast<double>(h >> 1);

    // Projection matrices: K·[I|0] and K·[R | -R·C] with C = (b, 0, 0).
    const auto r = rotation_matrix(layout.rotation);
    const double b = layout.baseline;
    scene.left_projection = {scene.focal, 0, 0, 0, 0, scene.focal, 0, 0, 0, 0, 1, 0};
    for (int row = 0; row < 3; ++row) {
        const double k = row < 2 ? f : 1.0;
        for (int col = 0; col < 3; ++col) {
            scene.right_projection[4 * row + col] = static_cast<float>(k * r[3 * row + col]);
        }
        // C lies on the x axis, so -R·C is just -b times the first column of R. With no rotation,
        // a width of 640 and a baseline of 0.1, the first row ends in about -64.2.
        scene.right_projection[4 * row + 3] = static_cast<float>(-k * b * r[3 * row]);
    }

    // Nearest layer first, so the first layer that covers a ray hides the rest.
    std::vector<PlacedLayer> layers;
    const double period = 3.0 * w + 1024.0;
    for (size_t i = 0; i < layout.layers.size(); ++i) {
        const Layer &layer = layout.layers[i];
        layers.push_back({std::min(layer.disparity, 0.0), layer.background, layer.left * w,
                          layer.top * h, layer.right * w, layer.bottom * h, i,
                          make_profile(layer.texture, period, mix(layout.seed) ^ mix(i + 1))});
        scene.disparities.push_back(layer.disparity);
    }
    // Backgrounds are sorted by disparity too, so a background nearer than a rectangle hides it.
    // The sort is stable: of two layers at equal disparity, the one listed first wins.
    std::stable_sort(layers.begin(), layers.end(), [](const PlacedLayer &a, const PlacedLayer &c) {
        return a.disparity < c.disparity;
    });
    scene.visible_pixels.assign(layout.layers.size(), 0);

    const uint64_t noise_seed = mix(layout.seed ^ 0x5eedULL);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const double u = x;
            const double v = y;
            double value = 0.0;
            for (const PlacedLayer &layer : layers) {
                if (!layer.covers(u, v)) continue;
                value = layer.profile.sample(u, v);
                ++scene.visible_pixels[layer.index];
                break;
            }
            // The lowest key bit separates the views, 0 for left and 1 for right, so the same
            // pixel position gets unrelated noise in each. The shift binds tighter than the xor.
            const uint64_t key = noise_seed ^ (static_cast<uint64_t>(y) << 32 | x) << 1;
            scene.left[static_cast<size_t>(y) * w + x] = to_sample(value, layout.noise, key);
        }
    }

    for (uint32_t y = 0; y < h; ++y) {
        const double yc = (static_cast<double>(y) - cy) / f;
        for (uint32_t x = 0; x < w; ++x) {
            const double xc = (static_cast<double>(x) - cx) / f;
            // The same mapping as right_to_left, written out so that the rotation matrix is built
            // once rather than per pixel and layer.
            const double wx = r[0] * xc + r[3] * yc + r[6];
            const double wy = r[1] * xc + r[4] * yc + r[7];
            const double wz = r[2] * xc + r[5] * yc + r[8];
            double value = 0.0;
            if (wz > 0.0) {
                // du and v are those of a plane at infinity and hold for all layers; each layer
                // then only subtracts its own disparity.
                const double du = f * wx / wz + cx;
                const double v = f * wy / wz + cy;
                for (const PlacedLayer &layer : layers) {
                    const double u = du - layer.disparity;
                    if (!layer.covers(u, v)) continue;
                    value = layer.profile.sample(u, v);
                    break;
                }
            }
            const uint64_t key = noise_seed ^ ((static_cast<uint64_t>(y) << 32 | x) << 1 | 1);
            scene.right[static_cast<size_t>(y) * w + x] = to_sample(value, layout.noise, key);
        }
    }
    return scene;
}

// Counts only layers that show at least one pixel in the left image; a layer hidden there is
// ignored even if the right view shows it. With no visible layer the result is positive infinity,
// and farthest_disparity returns negative infinity.
double Scene::nearest_disparity() const {
    double d = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < disparities.size(); ++i) {
        if (visible_pixels[i] > 0) d = std::min(d, disparities[i]);
    }
    return d;
}

double Scene::farthest_disparity() const {
    double d = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < disparities.size(); ++i) {
        if (visible_pixels[i] > 0) d = std::max(d, disparities[i]);
    }
    return d;
}

double Scene::expected_range() const { return farthest_disparity() - nearest_disparity(); }

double Scene::expected_shift(double effect) const {
    // For disparities from -20.25 to -4.5 the range is 15.75, so an effect of 0.5 gives -(-20.25 +
    // 7.875) = 12.375. With a single visible plane the range is zero and the shift is simply minus
    // its disparity.
    return -(nearest_disparity() + effect * expected_range());
}

Layout demo_layout(uint32_t width, uint32_t height, uint64_t seed) {
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.seed = seed;
    layout.rotation = {0.35, 0.2, 0.25};
    Texture texture;
    texture.min_width = 4.0;
    texture.max_width = 14.0;
    texture.min_step = 70;
    Layer background;
    background.disparity = -4.5;
    background.background = true;
    background.texture = texture;
    // The values follow the member order of Layer: disparity, background, left, top, right,
    // bottom, texture.
    Layer middle{-11.75, false, 0.08, 0.12, 0.46, 0.88, texture};
    Layer nearest{-20.25, false, 0.55, 0.25, 0.92, 0.78, texture};
    layout.layers = {background, middle, nearest};
    return layout;
}

Layout high_texture_layout(uint32_t width, uint32_t height, uint64_t seed) {
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.seed = seed;
    layout.rotation = {0.3, 0.15, 0.2};
    Texture texture;
    // Exactly edge_width + 0.5, the least make_profile allows; a wider edge would silently raise
    // this minimum.
    texture.min_width = 2.5;
    texture.max_width = 7.0;
    texture.min_step = 90;
    texture.low = 10;
    texture.high = 245;
    texture.band_height = 24.0;
    // Two-pixel ramps keep a sub-pixel misalignment cheap enough for the
    // matcher to accept; sharper stripes are rejected at half-pixel offsets.
    texture.edge_width = 2.0;
    Layer background;
    background.disparity = -7.25;
    background.background = true;
    background.texture = texture;
    Layer nearest{-19.25, false, 0.3, 0.2, 0.7, 0.8, texture};
    layout.layers = {background, nearest};
    return layout;
}

Layout medium_texture_layout(uint32_t width, uint32_t height, uint64_t seed) {
    // Takes the noise, rotation and background from the low-texture preset and replaces its
    // foreground. This relies on that preset keeping the background at index 0.
    Layout layout = low_texture_layout(width, height, seed);
    Texture texture;
    texture.min_width = 6.0;
    texture.max_width = 20.0;
    texture.min_step = 60;
    texture.low = 30;
    texture.high = 220;
    texture.band_height = 48.0;
    texture.edge_width = 2.0;
    layout.layers = {layout.layers[0],
                     Layer{-11.0, false, 0.08, 0.2, 0.4, 0.7, texture},
                     Layer{-14.5, false, 0.5, 0.12, 0.86, 0.44, texture},
                     Layer{-18.0, false, 0.44, 0.6, 0.92, 0.92, texture}};
    return layout;
}

Layout low_texture_layout(uint32_t width, uint32_t height, uint64_t seed) {
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.seed = seed;
    layout.noise = 1.0;
    layout.rotation = {0.3, 0.15, 0.2};
    Texture texture;
    texture.min_width = 30.0;
    texture.max_width = 120.0;
    // A small step within 80..190 keeps the stripe edges weak, and widths of 30 to 120 pixels keep
    // them few.
    texture.min_step = 20;
    texture.low = 80;
    texture.high = 190;
    texture.band_height = 64.0;
    Layer background;
    background.disparity = -6.0;
    background.background = true;
    background.texture = texture;
    Layer nearest{-16.0, false, 0.35, 0.3, 0.65, 0.7, texture};
    layout.layers = {background, nearest};
    return layout;
}

}  // namespace parvex::scene
