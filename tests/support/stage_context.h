// A hand-made context for driving the stage functions without s3d_config:
// the sizes, search extents and window of a configured context, with every
// working buffer an exactly sized std::vector. For tests of what a stage may
// touch, GuardedStage moves the buffers against inaccessible pages, where any
// access past one faults in every build.
#ifndef PARVEX_TESTS_STAGE_CONTEXT_H
#define PARVEX_TESTS_STAGE_CONTEXT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "parvex.h"
#include "support/guarded_buffer.h"

namespace parvex::test {

class StageContext {
public:
    // width x height analysis planes (and input planes of the same size),
    // shifts -neg .. pos - 1, subpixel_scale 8, the window the whole plane.
    StageContext(uint32_t width, uint32_t height, uint16_t neg = 30, uint16_t pos = 0);
    StageContext(const StageContext &) = delete;
    StageContext &operator=(const StageContext &) = delete;

    s3d_context_t *get() { return &ctx_; }
    s3d_context_t *operator->() { return &ctx_; }
    // The address of the three map pointers, as the key-point stages take it.
    uint8_t **maps() { return &ctx_.edge_map; }

    uint32_t width() const { return ctx_.analysis_width; }
    uint32_t height() const { return ctx_.analysis_height; }
    // Offset of pixel (x, y) in a packed plane.
    size_t at(uint32_t x, uint32_t y) const { return static_cast<size_t>(y) * width() + x; }
    void set_window(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

    std::vector<uint8_t> left, right, rectified;
    std::vector<uint32_t> lookup_x, lookup_y;
    std::vector<uint8_t> edge_map, key_point_map, edge_strength;
    std::vector<int16_t> disparities;
    std::vector<uint16_t> histogram;
    std::vector<int32_t> match_costs;

private:
    s3d_context_t ctx_;
};

// For its lifetime the context's working buffers and copies of its left and
// rectified planes live in guarded pages (see GuardedBuffer), their contents
// copied in; the context points there. At scope exit the contents are copied
// back into the vectors and the context points at them again.
class GuardedStage {
public:
    GuardedStage(StageContext &stage, Guard guard);
    ~GuardedStage();
    GuardedStage(const GuardedStage &) = delete;
    GuardedStage &operator=(const GuardedStage &) = delete;

    // The planes to hand the stages in place of stage.left and stage.rectified.
    const uint8_t *left() const { return left_->data(); }
    const uint8_t *rectified() const { return rectified_->data(); }

private:
    struct Moved;
    std::unique_ptr<GuardedBuffer> left_, rectified_;
    std::vector<Moved> moved_;
};

}  // namespace parvex::test

#endif
