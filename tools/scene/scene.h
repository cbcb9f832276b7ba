// Synthetic stereo scenes with known geometry, for tests, benchmarks and the
// command-line tool's demo.
//
// A scene is a stack of textured fronto-parallel planes seen by two pinhole
// cameras with the same intrinsics K = [[F, 0, 0], [0, F, 0], [0, 0, 1]]:
// the left camera K·[I|0] and the right camera K·[R|t], whose centre lies a
// baseline to the right of the left one (so every disparity is negative) and
// which is turned by a small rotation R. Image coordinates in the projection
// matrices are measured from the image centre, pixel (width >> 1,
// height >> 1), and F is (width >> 1) / 0.4986, the focal length that the
// library's rectification assumes: configured with these matrices, the
// library undoes the rotation exactly and the only difference left between
// the views is each plane's horizontal disparity.
//
// Planes are specified by their disparity rather than their depth: a plane
// of disparity d (pixels, d <= 0) shows left pixel (x, y) at right-rectified
// pixel (x + d, y). Each plane covers a rectangle of the left image (or every
// ray, for a background) and carries a texture of vertical stripes defined in
// left-image pixels, so stripe widths do not depend on depth.
//
// Rendering is deterministic for a given Layout (seeded generator of our own,
// no standard distributions) and depends only on the standard library.
#ifndef PARVEX_TOOLS_SCENE_H
#define PARVEX_TOOLS_SCENE_H

#include <array>
#include <cstdint>
#include <vector>

namespace parvex::scene {

// Stripe texture parameters: stripes of random width and level.
struct Texture {
    double min_width = 3.0;    // stripe widths, left-image pixels
    double max_width = 12.0;
    int min_step = 70;         // smallest level change between neighbouring stripes
    int low = 20;              // range of levels
    int high = 235;
    double band_height = 32.0; // rows per horizontal band; each band shifts the stripes
    double edge_width = 1.0;   // width of the linear ramp between stripes, pixels
};

struct Layer {
    double disparity = -8.0;  // pixels; <= 0 (0 is at infinity)
    bool background = false;  // true: covers every ray, the rectangle is ignored
    // Rectangle in the left image, as fractions of the width and height.
    double left = 0.0, top = 0.0, right = 1.0, bottom = 1.0;
    Texture texture{};
};

// Rotation of the right camera in degrees: R = Rz(roll) · Rx(pitch) · Ry(yaw),
// world (left camera) to right camera coordinates.
struct Rotation {
    double yaw = 0.0;
    double pitch = 0.0;
    double roll = 0.0;
};

struct Layout {
    uint32_t width = 640;
    uint32_t height = 480;
    std::vector<Layer> layers;  // any order; the nearest plane hides the others
    Rotation rotation{};
    double baseline = 0.1;      // right camera centre at (baseline, 0, 0)
    double noise = 2.0;         // amplitude of independent per-pixel noise, grey levels
    uint64_t seed = 1;
};

struct Scene {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> left;   // packed, width x height
    std::vector<uint8_t> right;  // packed, width x height
    std::array<float, 12> left_projection{};   // K·[I|0], row-major
    std::array<float, 12> right_projection{};  // K·[R|t], row-major
    float focal = 0.0f;                         // F, pixels
    std::vector<double> disparities;            // per layer, pixels (as specified)
    std::vector<uint64_t> visible_pixels;       // per layer, left-image pixels showing it

    // The most negative and the least negative disparity of the visible layers.
    double nearest_disparity() const;
    double farthest_disparity() const;
    // What the convergence estimate should find when the extreme layers each
    // hold well over 5 % of the key points: the kept disparity range and the
    // shift that puts the target at `effect` of the range above its lowest
    // disparity, both in pixels.
    double expected_range() const;
    double expected_shift(double effect = 0.5) const;
};

// The focal length the library's rectification assumes for an image width.
float focal_length(uint32_t width);

// The right camera's rotation matrix (row-major) for a rotation in degrees.
std::array<double, 9> rotation_matrix(const Rotation &rotation);

// Where right-image pixel (x, y), in corner-origin pixel coordinates, meets
// the plane of disparity d, given as left-image corner-origin coordinates
// (the texture's coordinates). False when the ray misses the plane.
bool right_to_left(const Layout &layout, double disparity, double x, double y, double *u, double *v);

Scene render(const Layout &layout);

// Presets, for any size of at least 64 x 32.
// A background and two nearer rectangles at three depths.
Layout demo_layout(uint32_t width, uint32_t height, uint64_t seed = 1);
// Fine, strong stripes over two planes covering the frame: many key points.
Layout high_texture_layout(uint32_t width, uint32_t height, uint64_t seed = 1);
// Wide, weak stripes behind three nearer rectangles of medium stripes, like
// furniture and frames in a room: a few percent of the pixels are key points.
Layout medium_texture_layout(uint32_t width, uint32_t height, uint64_t seed = 1);
// Wide, weak stripes: few key points.
Layout low_texture_layout(uint32_t width, uint32_t height, uint64_t seed = 1);

}  // namespace parvex::scene

#endif  // PARVEX_TOOLS_SCENE_H
