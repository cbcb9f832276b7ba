// Each exported stage function on buffers sized exactly as its interface
// states, with arbitrary sizes, matrices, lookup tables, maps, windows and
// context fields. Beyond staying inside its buffers, each stage must keep the
// promises its interface makes (lookup entries inside the plane, the warp's
// last row and column untouched, a refused subsampling leaving the
// destination alone, key points only inside the detector's area), and every
// kernel table this processor can run must give the plain kernels' bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/table.h"
#include "fuzz_support.h"
#include "parvex.h"

using parvex::fuzz::any_float;
using parvex::fuzz::filled;
using parvex::fuzz::matrix_float;
using parvex::testing::force_plain_kernels;
using parvex::testing::kernel_table;
using parvex::testing::kernel_table_count;

namespace {

// Calls f once with the plain kernels forced and once with the chosen ones;
// both results must be equal.
template <typename F>
void plain_and_chosen(F f) {
    // The chosen kernels run last, so the flag is clear again when this returns. f runs twice and
    // must therefore build fresh outputs each time and draw nothing from the fuzz input; otherwise
    // the two results could differ without any kernel being at fault.
    force_plain_kernels(true);
    const auto plain = f();
    force_plain_kernels(false);
    const auto chosen = f();
    FUZZ_CHECK(plain == chosen);
}

// A side for a plane: mostly small, sometimes one of the sizes where the
// stages change behaviour.
uint32_t side(FuzzedDataProvider &in, uint32_t limit) {
    // Seven draws in eight are uniform in 0 .. limit. The rest come from the table, which ignores
    // limit: a call with limit 24 can still return 33. Once the input is used up the provider
    // returns the lowest value, so the table's first entry, 0, is picked and the plane is empty.
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) return in.ConsumeIntegralInRange<uint32_t>(0, limit);
    static const uint32_t kEdges[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 17, 33};
    return kEdges[in.ConsumeIntegralInRange<size_t>(0, sizeof kEdges / sizeof kEdges[0] - 1)];
}

// No values are compared here; the calls only have to get through arbitrary numbers. The results
// are chained: the product seeds the inverse's output buffer, and the matrix from the two
// projections feeds the final scaling.
void matrices(FuzzedDataProvider &in) {
    float a[9], b[9], out[9];
    for (float &v : a) v = matrix_float(in);
    for (float &v : b) v = matrix_float(in);
    std::memset(out, 0, sizeof out);
    s3d_mult_3x3matrix(a, b, out);

    // Inversion leaves its output alone for a zero determinant; in place is allowed.
    float inv[9];
    // Gives inv defined contents even when a zero determinant makes the inversion leave it
    // untouched.
    std::memcpy(inv, out, sizeof inv);
    s3d_inv_3x3matrix(a, inv);
    s3d_inv_3x3matrix(b, b);

    float left[12], right[12], norm[9];
    for (float &v : left) v = matrix_float(in);
    for (float &v : right) v = matrix_float(in);
    s3d_calc_norm_corr_matrix(left, right, norm);

    float scaled[9];
    s3d_calc_corr_matrix(norm, any_float(in), in.ConsumeIntegral<uint32_t>(), scaled);
}

void correction_matrix(FuzzedDataProvider &in) {
    s3d_context_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.state = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    for (float &v : ctx.norm_correction) v = matrix_float(in);
    float out[9];
    const s3d_status_t status =
        s3d_get_correction_matrix(&ctx, in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                                  in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(), out);
    // The state alone decides the status. Zero or huge sizes among the four drawn numbers must
    // neither cause an error in the ready state nor change the error in another one.
    FUZZ_CHECK(status == (ctx.state == S3D_STATE_READY ? S3D_SUCCESS : S3D_ERROR_INVALID_STATE));
}

// Tables come either from the library's builder, whose range is checked, or from raw input. The
// warp then runs through the exported function and through each kernel table on the same data, and
// every result must equal one reference.
void lookup_and_warp(FuzzedDataProvider &in) {
    const uint32_t width = side(in, 48);
    const uint32_t height = side(in, 40);
    const size_t n = size_t{width} * height;
    std::vector<uint32_t> lookup_x(n), lookup_y(n);
    if (in.ConsumeBool()) {
        float m[9];
        for (float &v : m) v = matrix_float(in);
        const uint32_t corner = in.ConsumeIntegralInRange<uint32_t>(0, 2);
        s3d_create_corr_lookup(m, width, height, corner, lookup_x.data(), lookup_y.data());
        // Never past the last pixel pair; all zero below two pixels.
        const uint32_t max_x = width >= 2 ? 16 * (width - 2) : 0;
        // width - 2 and height - 2 are the first pixels of the last pair, and an entry takes 16
        // steps per pixel. For 40 rows the limit is 16 * 38 = 608, the pair of rows 38 and 39.
        // Without the guard, a height below 2 would wrap the unsigned subtraction and leave the
        // check with a meaningless limit.
        const uint32_t max_y = height >= 2 ? 16 * (height - 2) : 0;
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(lookup_x[i] <= max_x && lookup_y[i] <= max_y);
    } else {
        // Caller-filled tables may point anywhere.
        lookup_x = filled<uint32_t>(in, n);
        lookup_y = filled<uint32_t>(in, n);
        // Raw 32-bit entries nearly all land far away, so half of these tables are folded to the
        // plane and a little beyond it. For width 10 the entries become 0 .. 207, while the
        // builder may go no higher than 128.
        if (in.ConsumeBool()) {
            for (uint32_t &v : lookup_x) v %= 16 * (width + 3);
            for (uint32_t &v : lookup_y) v %= 16 * (height + 3);
        }
    }
    const std::vector<uint8_t> src = filled<uint8_t>(in, n);
    // Drawn rather than fixed, so a kernel that writes one particular value to a forbidden pixel
    // cannot match the canary on every input.
    const uint8_t canary = in.ConsumeIntegral<uint8_t>();

    // Takes the exported function or a kernel entry, since both share one signature. Each call
    // gets a new destination, and the whole plane is returned, so the later comparisons cover the
    // untouched border too.
    auto warp_with = [&](auto warp) {
        std::vector<uint8_t> dst(n, canary);
        warp(src.data(), width, height, lookup_x.data(), lookup_y.data(), dst.data());
        // The last row and column stay as they were, and so does everything
        // of a plane too small to interpolate.
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                if (x + 1 == width || y + 1 == height || width < 2 || height < 2) {
                    FUZZ_CHECK(dst[size_t{y} * width + x] == canary);
                }
            }
        }
        return dst;
    };
    // plain_and_chosen ties the plain kernels to the chosen ones, and the loop ties each table to
    // this reference. The loop calls the table entries directly, so the forcing flag plays no part
    // there.
    const std::vector<uint8_t> reference = warp_with(s3d_corr_analysis_img);
    plain_and_chosen([&] { return warp_with(s3d_corr_analysis_img); });
    for (size_t t = 0; t < kernel_table_count(); ++t) {
        FUZZ_CHECK(warp_with(kernel_table(t).warp) == reference);
    }
}

// Compares status and destination together, so the kernels must agree on refusals as well as on
// pixels.
void subsample(FuzzedDataProvider &in) {
    const uint32_t src_width = side(in, 64);
    const uint32_t src_height = side(in, 40);
    const uint32_t src_stride = src_width + in.ConsumeIntegralInRange<uint32_t>(0, 9);
    uint32_t dst_width = src_width;
    uint32_t dst_height = src_height >> 1;
    // Case 0 keeps the full width and half the rows, rounded down. The others replace one or both
    // sizes; since these may exceed the source's, refusals are reached as well.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: break;
        case 1: dst_width = side(in, 70); break;
        case 2: dst_height = side(in, 24); break;
        default:
            dst_width = side(in, 70);
            dst_height = side(in, 24);
            break;
    }
    // The source spans its rows up to the last pixel of the last one.
    const size_t src_bytes = src_height == 0 ? 0 : size_t{src_stride} * (src_height - 1) + src_width;
    // Padding after the last row is not part of the buffer. Width 10, stride 13 and 4 rows give 13
    // * 3 + 10 = 49 bytes, not 52, so a kernel that reads whole strides runs off the end.
    const std::vector<uint8_t> src = filled<uint8_t>(in, src_bytes);
    const size_t dst_bytes = size_t{dst_width} * dst_height;
    const uint8_t canary = in.ConsumeIntegral<uint8_t>();

    struct Result {
        s3d_status_t status;
        std::vector<uint8_t> dst;
        bool operator==(const Result &o) const { return status == o.status && dst == o.dst; }
    };
    auto call = [&] {
        Result r{S3D_ERROR_GENERAL, std::vector<uint8_t>(dst_bytes, canary)};
        r.status = s3d_subsample_image(src.data(), r.dst.data(), src_width, src_height, src_stride,
                                       dst_width, dst_height);
        FUZZ_CHECK(r.status == S3D_SUCCESS || r.status == S3D_ERROR_GENERAL);
        if (r.status != S3D_SUCCESS) {
            for (uint8_t v : r.dst) FUZZ_CHECK(v == canary);
        } else {
            // Rows are halved but columns are not: 7 source rows allow at most 3 destination rows.
            // The check works one way only; a refusal of sizes that would fit passes unnoticed.
            FUZZ_CHECK(2 * uint64_t{dst_height} <= src_height && dst_width <= src_width);
        }
        return r;
    };
    const Result reference = call();
    plain_and_chosen(call);
    // The kernel entry takes no source size and returns no status, so it may only be given sizes
    // that the exported function has accepted.
    if (reference.status == S3D_SUCCESS) {
        for (size_t t = 0; t < kernel_table_count(); ++t) {
            std::vector<uint8_t> dst(dst_bytes, canary);
            kernel_table(t).subsample_rows(src.data(), src_stride, dst.data(), dst_width, dst_height);
            FUZZ_CHECK(dst == reference.dst);
        }
    }
}

// A context with only what the key-point stages read: the analysis size.
s3d_context_t sized_context(uint32_t width, uint32_t height) {
    // All pointers start null, so the caller must attach every map or buffer its stage reads. The
    // scale of 8 goes with the factor 8 in the histogram bin counts below; the two must change
    // together.
    s3d_context_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.input_width = ctx.analysis_width = width;
    ctx.input_height = ctx.analysis_height = height;
    ctx.subpixel_scale = 8;
    return ctx;
}

// Runs either the detector followed by the pruner, or the pruner alone on arbitrary maps that no
// detector would produce.
void key_points(FuzzedDataProvider &in) {
    const uint32_t width = side(in, 64);
    const uint32_t height = side(in, 40);
    const size_t n = size_t{width} * height;
    const std::vector<uint8_t> image = filled<uint8_t>(in, n);
    const bool from_detector = in.ConsumeBool();
    const std::vector<uint8_t> given_edges = filled<uint8_t>(in, n);
    const std::vector<uint8_t> given_strength = filled<uint8_t>(in, n);
    const std::vector<uint8_t> given_key_points = filled<uint8_t>(in, n);

    struct Maps {
        std::vector<uint8_t> edge, key, strength;
        bool operator==(const Maps &o) const {
            return edge == o.edge && key == o.key && strength == o.strength;
        }
    };
    auto call = [&] {
        s3d_context_t ctx = sized_context(width, height);
        // The initialisers follow the field order edge, key, strength, not the order in which the
        // maps were drawn. All three have the same type, so a swap would compile. Fresh copies are
        // needed because the stages write into them.
        Maps m{given_edges, given_key_points, given_strength};
        ctx.edge_map = m.edge.data();
        ctx.key_point_map = m.key.data();
        ctx.edge_strength = m.strength.data();
        if (from_detector) {
            s3d_get_key_points(&ctx, image.data(), &ctx.edge_map);
            FUZZ_CHECK(m.key == given_key_points);  // the detector leaves it alone
            // The map went in holding arbitrary bytes, so this also requires the detector to
            // overwrite every pixel, borders included.
            for (size_t i = 0; i < n; ++i) FUZZ_CHECK(m.edge[i] == 0 || m.edge[i] == 255);
        }
        s3d_prune_key_points(&ctx, &ctx.edge_map);
        if (from_detector) {
            // Key points only inside the detector's area: rows 1 .. H - 6,
            // columns 2 .. W - 8.
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t v = m.key[size_t{y} * width + x];
                    FUZZ_CHECK(v == 0 || v == 255);
                    if (v != 0) {
                        // The signed 64-bit arithmetic matters for small planes: 3 rows give a
                        // limit of -3, which admits no row, where an unsigned subtraction would
                        // wrap and admit all of them. A 64 by 40 plane allows rows 1 .. 34 and
                        // columns 2 .. 56.
                        FUZZ_CHECK(y >= 1 && int64_t{y} <= int64_t{height} - 6);
                        FUZZ_CHECK(x >= 2 && int64_t{x} <= int64_t{width} - 8);
                    }
                }
            }
        }
        return m;
    };
    const Maps reference = call();
    plain_and_chosen(call);
    for (size_t t = 0; t < kernel_table_count(); ++t) {
        Maps m{given_edges, given_key_points, given_strength};
        if (from_detector) {
            // The kernel starts from cleared maps, while the exported stage was handed stale ones.
            // Equality with the reference therefore also proves that the stage leaves no stale
            // byte behind.
            std::fill(m.edge.begin(), m.edge.end(), 0);
            std::fill(m.strength.begin(), m.strength.end(), 0);
            kernel_table(t).key_point_response(image.data(), width, height, m.edge.data(),
                                               m.strength.data());
        }
        std::fill(m.key.begin(), m.key.end(), 0);
        kernel_table(t).prune_runs(m.edge.data(), m.strength.data(), width, height, m.key.data());
        FUZZ_CHECK(m == reference);
    }
}

// Search extents for hand-made contexts: small mostly, sometimes a single
// shift or none.
void extents(FuzzedDataProvider &in, uint16_t &neg, uint16_t &pos) {
    // The shifts run from -neg to pos - 1, which makes neg + pos of them: 36 and 10 give 46
    // shifts, -36 .. 9. Both may be 0, and the cost table is then empty.
    neg = in.ConsumeIntegralInRange<uint16_t>(0, 36);
    pos = in.ConsumeIntegralInRange<uint16_t>(0, 10);
}

void match_one(FuzzedDataProvider &in) {
    uint16_t neg, pos;
    extents(in, neg, pos);
    // The block and every shifted copy must fit: rows y - 3 .. y + 3,
    // columns x - 3 - N .. x + 3 + P - 1.
    const uint32_t width = uint32_t{neg} + pos + 7 + in.ConsumeIntegralInRange<uint32_t>(0, 20);
    const uint32_t height = 7 + in.ConsumeIntegralInRange<uint32_t>(0, 6);
    // With neg 4, pos 2 and width 18, x lies in 7 .. 12. At 7 the leftmost copy starts at column
    // 0; at 12 the rightmost one ends at column 16. The same columns form the scan area counted in
    // collect.
    const uint32_t x = neg + 3 + in.ConsumeIntegralInRange<uint32_t>(0, width - neg - pos - 7);
    const uint32_t y = 3 + in.ConsumeIntegralInRange<uint32_t>(0, height - 7);
    const size_t n = size_t{width} * height;
    const std::vector<uint8_t> left = filled<uint8_t>(in, n);
    std::vector<uint8_t> right = filled<uint8_t>(in, n);
    if (in.ConsumeBool()) {
        // The left view moved: something that matches.
        const uint32_t move = in.ConsumeIntegralInRange<uint32_t>(0, neg + pos);
        // The left block at x reappears in the right view at x - move, so moves beyond neg fall
        // outside the search. The shift runs through the plane as one array: row ends take pixels
        // from the next row, and the last move bytes become 0.
        for (size_t i = 0; i < n; ++i) right[i] = i + move < n ? left[i + move] : 0;
    }
    struct Result {
        int32_t matched;
        int16_t disparity;
        std::vector<int32_t> costs;
        bool operator==(const Result &o) const {
            return matched == o.matched && disparity == o.disparity && costs == o.costs;
        }
    };
    auto call = [&] {
        s3d_context_t ctx = sized_context(width, height);
        ctx.search_range_neg = neg;
        ctx.search_range_pos = pos;
        // 0x5A5A is 23130, far outside the widest possible result of -288 .. 72, so an output that
        // was never written can be recognised.
        Result r{0, 0x5A5A, std::vector<int32_t>(uint32_t{neg} + pos)};
        ctx.match_costs = r.costs.data();
        const size_t at = size_t{y} * width + x;
        // Both pointers address the block's centre, not the plane's start; the stage reaches
        // backwards from them by 3 rows and neg + 3 columns.
        r.matched = s3d_find_smallest_mse(&ctx, left.data() + at, right.data() + at, &r.disparity);
        FUZZ_CHECK(r.matched == 0 || r.matched == 1);
        if (r.matched == 0) FUZZ_CHECK(r.disparity == 0x5A5A);
        if (r.matched == 1) {
            // Disparities are in eighths of a pixel: neg 4 and pos 2 allow -32 .. 8. With no
            // shifts at all the range would be 0 .. -8, which is empty, so any reported match
            // fails.
            FUZZ_CHECK(r.disparity >= -8 * int32_t{neg} && r.disparity <= 8 * (int32_t{pos} - 1));
        }
        for (int32_t c : r.costs) FUZZ_CHECK(c >= 0);
        return r;
    };
    const Result reference = call();
    plain_and_chosen(call);
    for (size_t t = 0; t < kernel_table_count(); ++t) {
        std::vector<int32_t> costs(uint32_t{neg} + pos);
        const size_t at = size_t{y} * width + x;
        // The whole cost table is compared even when nothing matched, so the stage may not stop
        // early and leave later shifts uncomputed.
        kernel_table(t).match_costs(left.data() + at, right.data() + at, width, neg, pos, costs.data());
        FUZZ_CHECK(costs == reference.costs);
    }
}

void collect(FuzzedDataProvider &in) {
    uint16_t neg, pos;
    extents(in, neg, pos);
    const uint32_t width = side(in, 72);
    const uint32_t height = side(in, 24);
    const size_t n = size_t{width} * height;
    const std::vector<uint8_t> left = filled<uint8_t>(in, n);
    const std::vector<uint8_t> right = filled<uint8_t>(in, n);
    // Any key-point map, not only the pruner's.
    std::vector<uint8_t> key_points = filled<uint8_t>(in, n);
    if (in.ConsumeBool()) {
        // Keeps bytes 200 .. 255 as marks, about 22 % of the pixels. Without this step nearly
        // every pixel of random input is a key point.
        for (uint8_t &v : key_points) v = v < 200 ? 0 : 255;
    }
    s3d_analysis_window_t window;
    if (in.ConsumeBool()) {
        window = {width, height, 0, 0};
    } else {
        // Full 32-bit values, so that offset plus size can overflow in the stage's window
        // arithmetic.
        window.width = in.ConsumeIntegral<uint32_t>();
        window.height = in.ConsumeIntegral<uint32_t>();
        window.x = in.ConsumeIntegral<uint32_t>();
        window.y = in.ConsumeIntegral<uint32_t>();
        if (in.ConsumeBool()) {
            // Adding 2 lets each value reach one past the plane's size and keeps the divisor above
            // zero for an empty plane.
            window.width %= width + 2;
            window.height %= height + 2;
            window.x %= width + 2;
            window.y %= height + 2;
        }
    }
    // Eight bins per shift plus one: 36 and 10 give 46 * 8 + 1 = 369.
    const uint32_t bins = (uint32_t{neg} + pos) * 8 + 1;
    const std::vector<uint16_t> stale = filled<uint16_t>(in, bins);  // rebuilt from zero

    struct Result {
        std::vector<int16_t> disparities;
        std::vector<uint16_t> histogram;
        bool operator==(const Result &o) const {
            return disparities == o.disparities && histogram == o.histogram;
        }
    };
    auto call = [&] {
        s3d_context_t ctx = sized_context(width, height);
        ctx.search_range_neg = neg;
        ctx.search_range_pos = pos;
        ctx.window = window;
        ctx.histogram_bins = bins;
        std::vector<int32_t> costs(uint32_t{neg} + pos);
        Result r{std::vector<int16_t>(n), stale};
        ctx.match_costs = costs.data();
        ctx.key_point_map = key_points.data();
        ctx.disparities = r.disparities.data();
        ctx.histogram = r.histogram.data();
        s3d_get_disparity_vectors(&ctx, left.data(), right.data());
        // Every key point of the scan area counts at most once.
        uint64_t total = 0;
        for (uint16_t c : r.histogram) total += c;
        uint64_t marked = 0;
        // Signed bounds make the loop empty for planes smaller than the block; 2 rows give an
        // upper limit of -2.
        for (int64_t y = 3; y <= int64_t{height} - 4; ++y) {
            for (int64_t x = int64_t{neg} + 3; x <= int64_t{width} - pos - 4; ++x) {
                marked += key_points[static_cast<size_t>(y) * width + static_cast<size_t>(x)] != 0;
            }
        }
        // At most, not exactly: a key point may find no match or lie outside the window. Stale
        // counts left in the histogram would also push the total past this bound.
        FUZZ_CHECK(total <= marked);
        if (window.width == 0 || window.height == 0) FUZZ_CHECK(total == 0);
        return r;
    };
    plain_and_chosen(call);
}

void estimate(FuzzedDataProvider &in) {
    s3d_context_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    extents(in, ctx.search_range_neg, ctx.search_range_pos);
    ctx.subpixel_scale = 8;
    ctx.histogram_bins = (uint32_t{ctx.search_range_neg} + ctx.search_range_pos) * 8 + 1;
    std::vector<uint16_t> histogram = filled<uint16_t>(in, ctx.histogram_bins);
    if (in.ConsumeBool()) {
        // Turns 60000 .. 65535 into 0 .. 5535 and everything else, over nine tenths of the values,
        // into 0. This gives a sparse histogram instead of one filled everywhere.
        for (uint16_t &v : histogram) v = v < 60000 ? 0 : v - 60000;
    }
    ctx.histogram = histogram.data();
    ctx.display_angle_of_view = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 180)
                                                 : in.ConsumeIntegral<uint32_t>();
    ctx.acceptable_angular_disparity = any_float(in);
    ctx.convergence_lpf_weight = any_float(in);
    ctx.adjust_3d_effect = any_float(in);
    ctx.input_width = in.ConsumeIntegral<uint32_t>();
    ctx.analysis_width = in.ConsumeIntegral<uint32_t>();
    ctx.input_height = in.ConsumeIntegral<uint32_t>();
    ctx.analysis_height = in.ConsumeIntegral<uint32_t>();
    // 3 is among the starting values, so the final check must let it through in case the stage
    // keeps the state it was given.
    ctx.range_state = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    ctx.shift = any_float(in);
    ctx.prev_shift = any_float(in);
    ctx.prev_range = any_float(in);
    ctx.depth_ratio = any_float(in);
    ctx.max_disparity = in.ConsumeIntegral<int32_t>();
    (void)s3d_get_max_disparity(&ctx);
    s3d_process_disparity(&ctx);
    FUZZ_CHECK(ctx.range_state <= S3D_RANGE_WITHIN || ctx.range_state == 3);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    parvex::fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the data, so the last byte picks the stage: 10 %
    // 8 = 2 runs lookup_and_warp. Empty input gives 0 and runs matrices on the provider's default
    // values. Changing the range or the case order gives existing corpus files a new meaning.
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: matrices(in); break;
        case 1: correction_matrix(in); break;
        case 2: lookup_and_warp(in); break;
        case 3: subsample(in); break;
        case 4: key_points(in); break;
        case 5: match_one(in); break;
        case 6: collect(in); break;
        default: estimate(in); break;
    }
    return 0;
}
