/*
 * Builds a context by hand whose buffer pointers lead into the StageContext's own vectors.
 * GuardedStage copies the working buffers into guarded pages, redirects the context's pointers
 * there and keeps a closure for each that undoes the move. The StageContext must outlive the
 * GuardedStage, and those vectors must keep their size meanwhile, because the closures refer back
 * to them.
 */
#include "support/stage_context.h"

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

namespace parvex::test {

StageContext::StageContext(uint32_t width, uint32_t height, uint16_t neg, uint16_t pos) {
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.search_range_neg = neg;
    ctx_.search_range_pos = pos;
    ctx_.input_width = width;
    ctx_.input_height = height;
    ctx_.full_height = 1;
    ctx_.subpixel_scale = 8;
    ctx_.analysis_width = width;
    ctx_.analysis_height = height;
    ctx_.state = S3D_STATE_READY;
    // Eight bins per shift plus one: the default extents 30 and 0 give 241.
    ctx_.histogram_bins = (uint32_t{neg} + pos) * 8 + 1;
    ctx_.window = {width, height, 0, 0};

    const size_t plane = static_cast<size_t>(width) * height;
    left.assign(plane, 0);
    right.assign(plane, 0);
    rectified.assign(plane, 0);
    lookup_x.assign(plane, 0);
    lookup_y.assign(plane, 0);
    edge_map.assign(plane, 0);
    key_point_map.assign(plane, 0);
    edge_strength.assign(plane, 0);
    disparities.assign(plane, 0);
    histogram.assign(ctx_.histogram_bins, 0);
    match_costs.assign(uint32_t{neg} + pos, 0);

    // Taken only after the assigns, which may reallocate and leave an earlier data() pointer
    // dangling.
    ctx_.left_analysis = left.data();
    ctx_.right_analysis = right.data();
    ctx_.right_rectified = rectified.data();
    ctx_.lookup_x = lookup_x.data();
    ctx_.lookup_y = lookup_y.data();
    ctx_.edge_map = edge_map.data();
    ctx_.key_point_map = key_point_map.data();
    ctx_.edge_strength = edge_strength.data();
    ctx_.disparities = disparities.data();
    ctx_.histogram = histogram.data();
    ctx_.match_costs = match_costs.data();
}

// One buffer of the context moved into guarded pages, and what puts it back.
struct GuardedStage::Moved {
    std::unique_ptr<GuardedBuffer> buffer;
    std::function<void()> restore;
};

namespace {

template <typename T>
std::unique_ptr<GuardedBuffer> guarded_copy(const std::vector<T> &v, Guard guard) {
    auto buffer = std::make_unique<GuardedBuffer>(v.size() * sizeof(T), guard);
    if (!v.empty()) std::memcpy(buffer->data(), v.data(), v.size() * sizeof(T));
    return buffer;
}

}  // namespace

GuardedStage::GuardedStage(StageContext &stage, Guard guard) {
    // These two are copies only: the context still points at the vectors, and nothing is written
    // back.
    left_ = guarded_copy(stage.left, guard);
    rectified_ = guarded_copy(stage.rectified, guard);
    s3d_context_t *ctx = stage.get();
    auto move = [&](auto &vector, auto *&pointer) {
        using T = typename std::remove_reference_t<decltype(vector)>::value_type;
        Moved m{guarded_copy(vector, guard), nullptr};
        GuardedBuffer *buffer = m.buffer.get();
        // The references reach the stage's vector and the context's own pointer field, so they
        // outlast this call; the raw pointer stays valid when m is moved, since only ownership
        // changes hands.
        m.restore = [&vector, &pointer, buffer] {
            if (!vector.empty()) std::memcpy(vector.data(), buffer->data(), vector.size() * sizeof(T));
            pointer = vector.data();
        };
        pointer = m.buffer->as<T>();
        moved_.push_back(std::move(m));
    };
    move(stage.edge_map, ctx->edge_map);
    move(stage.key_point_map, ctx->key_point_map);
    move(stage.edge_strength, ctx->edge_strength);
    move(stage.disparities, ctx->disparities);
    move(stage.histogram, ctx->histogram);
    move(stage.match_costs, ctx->match_costs);
}

GuardedStage::~GuardedStage() {
    // Runs before the members are destroyed, so the guarded pages are still mapped while they are
    // copied back.
    for (Moved &m : moved_) m.restore();
}

void StageContext::set_window(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // The window's initializer takes the size first, then the origin.
    ctx_.window = {width, height, x, y};
}

}  // namespace parvex::test
