// The fast collector, written once over a small set of vector operations
// that each instruction set supplies (`Ops`; a vector `Ops::V` holds the 32
// unsigned 16-bit lanes of one key point's or column's costs, in as many
// registers as the instruction set needs). Include it from one source file per instruction set
// after defining PARVEX_MATCH_TARGET (the function attribute that enables
// the instruction set, or nothing).
//
// The scan area is taken in bands of rows, each band in strips of
// kStripColumns columns. A strip where key points are dense keeps, for every
// column and shift, the sums of the 7-row column of terms, split by row
// slot so that each 16-bit lane holds at most four terms (4 x 16256 <
// 65536, exact), and slides them down the strip: the row entering at a row
// step takes the slot of the row leaving, so that one sum takes both. Each
// row's terms are kept in a ring of seven rows until they leave, so that a
// row step computes the terms of one row. A key point's 32 costs are then
// 14 saturating additions. A sparse strip computes each key point's costs
// directly.
// Either way the selection runs on a batch of key points at once (16, or
// the instruction set's Ops::kBatch), and the results go to their key
// point's place in the band's scan order, so that the band is emitted in the
// plain collector's order.
//
// Stack: the column sums 2 x (kStripColumns + 6) x 32 x 2 bytes (8 960),
// the ring of terms 7 x (kStripColumns + 6) x 32 x 2 bytes (31 360), the
// band's results, one byte each (24 576), one batch of 16 key points and
// its selection (about 3 KB with the transposed costs; AVX-512's batch of 32
// about 2.7 KB, its transposed costs kept in registers) and the band's row
// cursors (512 bytes). An instruction set whose own row step needs no ring
// (Ops::slide) may take wider strips (Ops::kStripColumns) and taller bands
// (Ops::kBandResults): AVX-512's strips of 128 columns have sums of 17 152
// bytes, its bands 49 152 results. On a full-width frame dense with key
// points, GCC 12 -O2, x86-64, a thread running a collector uses 73.4 to
// 75.6 KB of its stack with a ring and 75.7 KB with AVX-512's strips and
// bands (the plain collector 4.6 KB); nothing is allocated. A test holds
// every table to 80 KiB. The strips with a ring are 64 columns wide and the
// band's results fewer than they could be so that the ring fits that bound.
// Taller bands restart the strips' sums less often: a band of 24 576
// results of a frame where a fifth of the pixels are key points spans about
// 64 rows, one of 49 152 about 128.
#ifndef PARVEX_KERNELS_MATCH_STRIPS_H
#define PARVEX_KERNELS_MATCH_STRIPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/kernels.h"
#include "kernels/match_fast.h"

#if !defined(PARVEX_MATCH_TARGET)
#error "define PARVEX_MATCH_TARGET before including match_strips.h"
#endif

namespace parvex::kernels::fast {
namespace {

constexpr uint32_t kStripColumns = 64;
constexpr uint32_t kRingRows = 7;
constexpr uint32_t kBandRows = 128;
constexpr uint32_t kBandResults = 24576;
// A strip with at least one key point in kDenseShare positions slides.
constexpr uint32_t kDenseShare = 20;
// A result is kept in one byte: the disparity plus 8 x neg, 0 .. 248 for
// every disparity of the fast path (scale 8, at most 32 shifts), or this.
constexpr uint8_t kNotCollected = 255;

// A batch entry's key point and result entry in one word (one store a key
// point): the column in the high 32 bits, the row in its band in bits 16 ..
// 31, the band's result entry in bits 0 .. 15.
static_assert(kBandRows <= 65536, "a band row fits 16 bits");
template <uint32_t N>
struct Batch {
    static constexpr uint32_t kSize = N;
    alignas(64) uint16_t costs[N][kMaxShifts];
    uint64_t key[N];
    uint32_t size;
    bool whole_window;  // the window holds the whole scan area
};

// The key points a batch of Ops takes: Ops::kBatch where Ops sets one (16
// or 32, as many as its selection runs on at once), else 16.
template <class Ops, class = void>
struct BatchSize : std::integral_constant<uint32_t, 16> {};
template <class Ops>
struct BatchSize<Ops, std::void_t<decltype(Ops::kBatch)>> : std::integral_constant<uint32_t, Ops::kBatch> {};
template <class Ops>
using BatchOf = Batch<BatchSize<Ops>::value>;

// The results a band of Ops holds: Ops::kBandResults where Ops sets one
// (at most 65536), else kBandResults. A collector without a ring has the
// stack for taller bands, whose strips restart their sums less often.
template <class Ops, class = void>
struct BandSize : std::integral_constant<uint32_t, kBandResults> {};
template <class Ops>
struct BandSize<Ops, std::void_t<decltype(Ops::kBandResults)>>
    : std::integral_constant<uint32_t, Ops::kBandResults> {};

template <uint32_t N>
struct Band {
    static_assert(N <= 65536, "a result entry fits 16 bits");
    static constexpr uint32_t kResults = N;
    int64_t first_row;
    uint32_t rows;
    uint32_t cursor[kBandRows];  // next result entry of each row
    uint8_t results[N];
};
template <class Ops>
using BandOf = Band<BandSize<Ops>::value>;

// Whether Ops brings a row step of its own: Ops::slide(job, sums,
// first_col, columns, in, out), which needs no ring.
template <class Ops, class = void>
struct HasSlide : std::false_type {};
template <class Ops>
struct HasSlide<Ops, std::void_t<decltype(&Ops::slide)>> : std::true_type {};

// The strips' width: Ops::kStripColumns where Ops sets one (a multiple of
// 64), else kStripColumns. A collector without a ring has the stack for
// wider strips, whose columns of overlap cost less.
template <class Ops, class = void>
struct StripWidth : std::integral_constant<uint32_t, kStripColumns> {};
template <class Ops>
struct StripWidth<Ops, std::void_t<decltype(Ops::kStripColumns)>>
    : std::integral_constant<uint32_t, Ops::kStripColumns> {};

// Whether Ops forms a batch's results at once: Ops::results(decision,
// zero, unmatched, out) writes out[k] = decision.disparity[k] + zero where
// bit k of decision.matched is set, else `unmatched`.
template <class Ops, class = void>
struct FormsResults : std::false_type {};
template <class Ops>
struct FormsResults<Ops, std::void_t<decltype(&Ops::results)>> : std::true_type {};

template <class Ops>
PARVEX_MATCH_TARGET void flush(BatchOf<Ops> &batch, const MatchJob &job, BandOf<Ops> &band) {
    constexpr uint32_t kSize = BatchOf<Ops>::kSize;
    // Held in a local: the byte stores below could otherwise be the size's.
    const uint32_t size = batch.size;
    if (size == 0) return;
    batch.size = 0;
    const uint32_t count = uint32_t{job.neg} + job.pos;
    // The lanes of a part-filled batch decide on defined costs too.
    for (uint32_t k = size; k < kSize; ++k) std::memset(batch.costs[k], 0xFF, sizeof batch.costs[k]);
    Decision d;
    Ops::decide(batch.costs, count, job.neg, &d);
    const int32_t zero = 8 * int32_t{job.neg};
    // A key point's result without a branch on whether it matched (about
    // half do, at random): kNotCollected has every bit set.
    static_assert(kNotCollected == 0xFF, "an unmatched result is all ones");
    const auto result_of = [&d, zero](uint32_t k) {
        const uint32_t unmatched = ((d.matched >> k) & 1) ^ 1;
        return static_cast<uint8_t>(static_cast<uint32_t>(d.disparity[k] + zero) | (0u - unmatched));
    };
    if (d.recheck == 0 && batch.whole_window) {
        if constexpr (FormsResults<Ops>::value) {
            alignas(16) uint8_t results[kSize];
            Ops::results(d, zero, kNotCollected, results);
            for (uint32_t k = 0; k < size; ++k) band.results[static_cast<uint16_t>(batch.key[k])] = results[k];
        } else {
            for (uint32_t k = 0; k < size; ++k) band.results[static_cast<uint16_t>(batch.key[k])] = result_of(k);
        }
        return;
    }
    for (uint32_t k = 0; k < size; ++k) {
        const uint32_t x = static_cast<uint32_t>(batch.key[k] >> 32);
        const uint32_t y = static_cast<uint32_t>(band.first_row) + static_cast<uint16_t>(batch.key[k] >> 16);
        uint8_t result = result_of(k);
        if ((d.recheck >> k) & 1) {
            const size_t i = size_t{y} * job.width + x;
            int16_t disparity = 0;
            result = finish_match(d.selection, k, batch.costs[k], count, job.neg, job.left + i, job.right + i,
                                  job.width, &disparity)
                         ? static_cast<uint8_t>(disparity + zero)
                         : kNotCollected;
        }
        band.results[static_cast<uint16_t>(batch.key[k])] = inside_window(job, x, y) ? result : kNotCollected;
    }
}

// Batch::key of the key point in column x of band row `row`, whose result
// goes to entry `result` of the band.
inline uint64_t row_key(int64_t row) { return static_cast<uint64_t>(row) << 16; }
inline uint64_t batch_key(int64_t x, uint64_t row, uint32_t result) {
    return uint64_t{static_cast<uint32_t>(x)} << 32 | row | result;
}

// Takes the costs just written into entry `size` of the batch, those of the
// key point and result entry of `key` (see Batch), and returns the batch's
// new size. The callers keep the size and the row's cursor in registers
// while they fill the batch.
template <class Ops>
PARVEX_MATCH_TARGET inline uint32_t push(BatchOf<Ops> &batch, const MatchJob &job, BandOf<Ops> &band,
                                         uint32_t size, uint64_t key) {
    batch.key[size] = key;
    if (++size < BatchOf<Ops>::kSize) return size;
    batch.size = size;
    flush<Ops>(batch, job, band);
    return 0;
}

// Bit i set where column from + i of the row is a key point, i < n <= 64.
template <class Ops>
PARVEX_MATCH_TARGET uint64_t marked_columns(const uint8_t *row, uint32_t n) {
    if (n == 64) return Ops::marked_bits(row);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (row[i] != 0) bits |= uint64_t{1} << i;
    }
    return bits;
}

template <class Ops>
PARVEX_MATCH_TARGET void direct_strip(const MatchJob &job, BandOf<Ops> &band, BatchOf<Ops> &batch, int64_t x0,
                                      uint32_t n, int64_t y0, int64_t y1) {
    const uint32_t count = uint32_t{job.neg} + job.pos;
    uint32_t size = batch.size;
    for (int64_t y = y0; y <= y1; ++y) {
        const size_t row = static_cast<size_t>(y) * job.width;
        uint32_t &cursor = band.cursor[y - band.first_row];
        uint32_t result = cursor;
        const uint64_t row_bits = row_key(y - band.first_row);
        // The strip's columns 64 at a time.
        for (uint32_t c = 0; c < n; c += 64) {
            uint64_t b = marked_columns<Ops>(job.key_points + row + x0 + c, n - c < 64 ? n - c : 64);
            for (; b != 0; b &= b - 1) {
                const int64_t x = x0 + c + __builtin_ctzll(b);
                const size_t i = row + static_cast<size_t>(x);
                Ops::direct(job.left + i, job.right + i, job.width, job.neg, count, batch.costs[size]);
                size = push<Ops>(batch, job, band, size, batch_key(x, row_bits, result++));
            }
        }
        cursor = result;
    }
    batch.size = size;
}

// A band too sparse for any of its strips to slide, row by row across the
// scan area's columns (from first_col) in scan order: the rows without key
// points, known from the band's cursors, are skipped, and a row's walk ends
// at its last key point.
template <class Ops>
PARVEX_MATCH_TARGET void direct_rows(const MatchJob &job, BandOf<Ops> &band, BatchOf<Ops> &batch, int64_t first_col,
                                     uint32_t columns, uint32_t total) {
    const uint32_t count = uint32_t{job.neg} + job.pos;
    const int64_t end_col = first_col + columns;
    uint32_t size = batch.size;
    for (uint32_t r = 0; r < band.rows; ++r) {
        uint32_t result = band.cursor[r];
        const uint32_t end = r + 1 < band.rows ? band.cursor[r + 1] : total;
        if (result == end) continue;
        const int64_t y = band.first_row + r;
        const size_t row = static_cast<size_t>(y) * job.width;
        const uint64_t row_bits = row_key(r);
        for (int64_t x0 = first_col; result < end && x0 < end_col; x0 += 64) {
            const uint32_t n = static_cast<uint32_t>(end_col - x0 < 64 ? end_col - x0 : 64);
            for (uint64_t b = marked_columns<Ops>(job.key_points + row + x0, n); b != 0; b &= b - 1) {
                const int64_t x = x0 + __builtin_ctzll(b);
                const size_t i = row + static_cast<size_t>(x);
                Ops::direct(job.left + i, job.right + i, job.width, job.neg, count, batch.costs[size]);
                size = push<Ops>(batch, job, band, size, batch_key(x, row_bits, result++));
            }
        }
        band.cursor[r] = result;
    }
    batch.size = size;
}

// The left samples of one row's columns as 16-bit values, for the
// broadcasts of the term computations.
template <class Ops>
PARVEX_MATCH_TARGET inline void widen_left(const uint8_t *l, uint32_t columns, uint16_t *out) {
    if (columns < 16) {
        for (uint32_t j = 0; j < columns; ++j) out[j] = l[j];
        return;
    }
    // The rest from the 16 that end at the last column.
    for (uint32_t j = 0; j + 16 < columns; j += 16) Ops::widen16(l + j, out + j);
    Ops::widen16(l + columns - 16, out + columns - 16);
}

// The slot of row r: rows 0 .. 3 of every seven in slot 0, rows 4 .. 6 in
// slot 1. Any seven consecutive rows put four terms in one sum and three in
// the other, and rows seven apart share a slot.
inline int slot_of(int64_t r) { return static_cast<uint64_t>(r) % 7 < 4 ? 0 : 1; }

// Whether Ops takes a row's samples widened before its terms are formed:
// Ops::widen_row(left, right, columns, count, l, r) fills l[0 .. columns)
// from the left row and r[0 .. columns + count - 1) from the right one,
// in the form its Ops::terms(r + j, r + j + count - 16, l + j) reads.
template <class Ops, class = void>
struct WidensRows : std::false_type {};
template <class Ops>
struct WidensRows<Ops, std::void_t<decltype(&Ops::widen_row)>> : std::true_type {};

// The terms of one row's columns first_col .. first_col + columns - 1,
// once prepared for the row: terms(j) those of column first_col + j.
template <class Ops, bool = WidensRows<Ops>::value>
struct RowTerms {
    uint16_t l[StripWidth<Ops>::value + 6];
    const uint8_t *r;
    uint32_t count;
    PARVEX_MATCH_TARGET void prepare(const MatchJob &job, int64_t first_col, uint32_t columns, int64_t y) {
        count = uint32_t{job.neg} + job.pos;
        const size_t row = static_cast<size_t>(y) * job.width;
        widen_left<Ops>(job.left + row + first_col, columns, l);
        r = job.right + row + first_col - job.neg;
    }
    PARVEX_MATCH_TARGET typename Ops::V terms(uint32_t j) const {
        return Ops::terms(r + j, r + j + count - 16, l + j);
    }
};
template <class Ops>
struct RowTerms<Ops, true> {
    uint16_t l[StripWidth<Ops>::value + 6];
    uint16_t r[StripWidth<Ops>::value + 6 + kMaxShifts - 1];
    uint32_t count;
    PARVEX_MATCH_TARGET void prepare(const MatchJob &job, int64_t first_col, uint32_t columns, int64_t y) {
        count = uint32_t{job.neg} + job.pos;
        const size_t row = static_cast<size_t>(y) * job.width;
        Ops::widen_row(job.left + row + first_col, job.right + row + first_col - job.neg, columns, count, l, r);
    }
    PARVEX_MATCH_TARGET typename Ops::V terms(uint32_t j) const {
        return Ops::terms(r + j, r + j + count - 16, l + j);
    }
};

// Adds the terms of row y to the column sums of its slot and keeps them in
// its row of the ring (where Ops needs one).
template <class Ops>
PARVEX_MATCH_TARGET void add_row(const MatchJob &job, uint16_t (*sums)[kMaxShifts], uint16_t (*ring)[kMaxShifts],
                                 int64_t first_col, uint32_t columns, int64_t y) {
    RowTerms<Ops> row;
    row.prepare(job, first_col, columns, y);
#pragma GCC unroll 2
    for (uint32_t j = 0; j < columns; ++j) {
        const typename Ops::V t = row.terms(j);
        if constexpr (!HasSlide<Ops>::value) Ops::store(ring[j], t);
        Ops::store(sums[j], Ops::add(Ops::load(sums[j]), t));
    }
}

// One step down: the terms of row `in` join the sums of its slot, those of
// the row seven above it (the same slot and the same row of the ring) leave
// them. The sums are taken modulo 2^16 on the way; what they end at is exact.
// `row` is prepared for row `in` (unless Ops brings its own row step).
template <class Ops>
PARVEX_MATCH_TARGET void slide_rows(const MatchJob &job, uint16_t (*sums)[kMaxShifts], uint16_t (*ring)[kMaxShifts],
                                    int64_t first_col, uint32_t columns, int64_t in, const RowTerms<Ops> &row) {
    if constexpr (HasSlide<Ops>::value) {
        Ops::slide(job, sums, first_col, columns, in, in - 7);
        return;
    }
#pragma GCC unroll 2
    for (uint32_t j = 0; j < columns; ++j) {
        const typename Ops::V t = row.terms(j);
        const typename Ops::V sum = Ops::sub(Ops::add(Ops::load(sums[j]), t), Ops::load(ring[j]));
        Ops::store(ring[j], t);
        Ops::store(sums[j], sum);
    }
}

// The saturated sum of the 7 x 2 column sums j .. j + 6, as a shallow tree:
// each partial is exact, and the saturating sum of exact partials is the
// saturated total whatever the order.
template <class Ops, size_t C>
PARVEX_MATCH_TARGET inline typename Ops::V column_sum(const uint16_t (*sums)[C][kMaxShifts], uint32_t j) {
    const uint16_t(*e)[kMaxShifts] = sums[0] + j;
    const uint16_t(*o)[kMaxShifts] = sums[1] + j;
    using V = typename Ops::V;
    const V c0 = Ops::adds(Ops::load(e[0]), Ops::load(o[0]));
    const V c1 = Ops::adds(Ops::load(e[1]), Ops::load(o[1]));
    const V c2 = Ops::adds(Ops::load(e[2]), Ops::load(o[2]));
    const V c3 = Ops::adds(Ops::load(e[3]), Ops::load(o[3]));
    const V c4 = Ops::adds(Ops::load(e[4]), Ops::load(o[4]));
    const V c5 = Ops::adds(Ops::load(e[5]), Ops::load(o[5]));
    const V c6 = Ops::adds(Ops::load(e[6]), Ops::load(o[6]));
    return Ops::adds(Ops::adds(Ops::adds(c0, c1), Ops::adds(c2, c3)), Ops::adds(Ops::adds(c4, c5), c6));
}

// The rows a strip's row steps read lie a plane's row apart, a few cache
// lines each, which the processor's own prefetch does not foresee: the row
// that enters kRowsAhead steps later is asked for at each step.
constexpr int64_t kRowsAhead = 8;

// The cache lines of bytes p[0 .. n), n > 0 (a hint: nothing is read).
inline void prefetch_bytes(const uint8_t *p, uint32_t n) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    const uintptr_t last = reinterpret_cast<uintptr_t>(p + n - 1);
    for (uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void *>(line));
}

// (ring is null where Ops needs none.)
template <class Ops, size_t C>
PARVEX_MATCH_TARGET void sliding_strip(const MatchJob &job, BandOf<Ops> &band, BatchOf<Ops> &batch,
                                       uint16_t (*sums)[C][kMaxShifts], uint16_t (*ring)[C][kMaxShifts],
                                       int64_t x0, uint32_t n, int64_t y0, int64_t y1) {
    constexpr bool kRing = !HasSlide<Ops>::value;
    const int64_t first_col = x0 - 3;
    const uint32_t columns = n + 6;
    for (int p = 0; p < 2; ++p)
        for (uint32_t j = 0; j < columns; ++j) Ops::store(sums[p][j], Ops::zero());
    // Row r's terms in row r mod 7 of the ring.
    uint32_t entering = static_cast<uint32_t>(static_cast<uint64_t>(y0 - 3) % kRingRows);
    for (int64_t y = y0 - 3; y <= y0 + 3; ++y) {
        add_row<Ops>(job, sums[slot_of(y)], kRing ? ring[entering] : nullptr, first_col, columns, y);
        entering = entering + 1 == kRingRows ? 0 : entering + 1;
    }
    // The next row step's row is prepared a step ahead: the key points of
    // the row between then give the stores of its samples time to reach
    // the cache before the row step reads them back at other offsets.
    RowTerms<Ops> rows[2];
    uint32_t next = 0;
    if (!HasSlide<Ops>::value && y0 < y1) rows[0].prepare(job, first_col, columns, y0 + 4);
    uint32_t size = batch.size;
    for (int64_t y = y0; y <= y1; ++y) {
        if (y > y0) {
            slide_rows<Ops>(job, sums[slot_of(y + 3)], kRing ? ring[entering] : nullptr, first_col, columns, y + 3,
                            rows[next]);
            next ^= 1;
            if (!HasSlide<Ops>::value && y < y1) {
                rows[next].prepare(job, first_col, columns, y + 4);
                const int64_t ahead = y + 4 + kRowsAhead < int64_t{job.height} ? y + 4 + kRowsAhead : job.height - 1;
                const size_t row_ahead = static_cast<size_t>(ahead) * job.width + static_cast<size_t>(first_col);
                prefetch_bytes(job.left + row_ahead, columns);
                prefetch_bytes(job.right + row_ahead - job.neg, columns + uint32_t{job.neg} + job.pos - 1);
            }
            entering = entering + 1 == kRingRows ? 0 : entering + 1;
        }
        const size_t row = static_cast<size_t>(y) * job.width;
        uint32_t &cursor = band.cursor[y - band.first_row];
        uint32_t result = cursor;
        const uint64_t row_bits = row_key(y - band.first_row);
        for (uint32_t c = 0; c < n; c += 64) {
            uint64_t b = marked_columns<Ops>(job.key_points + row + x0 + c, n - c < 64 ? n - c : 64);
            for (; b != 0; b &= b - 1) {
                const uint32_t j = c + static_cast<uint32_t>(__builtin_ctzll(b));  // sums j .. j + 6
                Ops::store(batch.costs[size], column_sum<Ops>(sums, j));
                size = push<Ops>(batch, job, band, size, batch_key(x0 + j, row_bits, result++));
            }
        }
        cursor = result;
    }
    batch.size = size;
}

// Whether Ops compacts results itself: Ops::compact(results, n, zero,
// unmatched, out) writes the entries of results[0 .. n) other than
// `unmatched`, less `zero`, from *out on, in order, and returns how many
// entries it took (from the first), with *out moved past what it wrote.
// It writes nothing past the place of the last entry that is not
// `unmatched`.
template <class Ops, class = void>
struct Compacts : std::false_type {};
template <class Ops>
struct Compacts<Ops, std::void_t<decltype(&Ops::compact)>> : std::true_type {};

// Writes the band's results out compacted, from entry `collected`, and
// returns the new count. Each entry goes to the next place, which the next
// collected one takes over when it was not collected; the entries after the
// last collected one are left out, so that nothing past the count is
// written.
template <class Ops>
PARVEX_MATCH_TARGET size_t write_band(const MatchJob &job, const BandOf<Ops> &band, uint32_t total, size_t collected) {
    uint32_t end = total;
    while (end > 0 && band.results[end - 1] == kNotCollected) --end;
    int16_t *const first = job.disparities + collected;
    int16_t *out = first;
    const int32_t zero = 8 * int32_t{job.neg};
    const uint8_t *v = band.results;
    if constexpr (Compacts<Ops>::value) v += Ops::compact(band.results, end, zero, kNotCollected, &out);
    for (; v != band.results + end; ++v) {
        *out = static_cast<int16_t>(int32_t{*v} - zero);
        out += *v != kNotCollected;
    }
    return collected + static_cast<size_t>(out - first);
}

template <class Ops>
PARVEX_MATCH_TARGET size_t match_in_strips(const MatchJob &job, CostKernel costs_of) {
    if (!takes_fast_path(job)) return match_each_key_point(job, costs_of);
    const ScanArea area = scan_area(job);
    if (area.last_row < area.first_row || area.last_col < area.first_col) return 0;
    const uint32_t scan_columns = static_cast<uint32_t>(area.last_col - area.first_col + 1);

    constexpr uint32_t kWidth = StripWidth<Ops>::value;
    static_assert(kWidth % 64 == 0, "strips of whole 64-column words of the map");
    constexpr bool kRing = !HasSlide<Ops>::value;
    alignas(64) uint16_t sums[2][kWidth + 6][kMaxShifts];
    alignas(64) uint16_t ring[kRing ? kRingRows : 1][kWidth + 6][kMaxShifts];
    BandOf<Ops> band;
    BatchOf<Ops> batch;
    batch.size = 0;
    // Two opposite corners inside: the whole rectangle is.
    batch.whole_window =
        inside_window(job, static_cast<uint32_t>(area.first_col), static_cast<uint32_t>(area.first_row)) &&
        inside_window(job, static_cast<uint32_t>(area.last_col), static_cast<uint32_t>(area.last_row));
    size_t collected = 0;
    int64_t last_row = -1;  // the last row with a key point
    for (int64_t y = area.first_row; y <= area.last_row;) {
        // The band: as many rows as its results fit in.
        band.first_row = y;
        band.rows = 0;
        uint32_t total = 0;
        while (y <= area.last_row && band.rows < kBandRows) {
            const uint32_t marked =
                Ops::count_marked(job.key_points + static_cast<size_t>(y) * job.width + area.first_col, scan_columns);
            if (total + marked > band.kResults) break;
            if (marked != 0) last_row = y;
            band.cursor[band.rows++] = total;
            total += marked;
            ++y;
        }
        if (band.rows == 0) {
            // One row with more key points than a band holds (a plane wider
            // than twice the band's results): the key points one by one.
            collected = match_rows(job, costs_of, y, y, collected);
            last_row = y++;
            continue;
        }
        if (total == 0) continue;
        const int64_t band_last = band.first_row + band.rows - 1;
        if (uint64_t{total} * kDenseShare < uint64_t{kWidth} * band.rows) {
            direct_rows<Ops>(job, band, batch, area.first_col, scan_columns, total);
            flush<Ops>(batch, job, band);
            collected = write_band<Ops>(job, band, total, collected);
            continue;
        }
        for (int64_t x0 = area.first_col; x0 <= area.last_col; x0 += kWidth) {
            const uint32_t n =
                static_cast<uint32_t>(area.last_col + 1 - x0 < int64_t{kWidth} ? area.last_col + 1 - x0 : kWidth);
            // Too few key points in the whole band for this strip to be
            // dense: it needs no counting.
            if (uint64_t{total} * kDenseShare < uint64_t{n} * band.rows) {
                direct_strip<Ops>(job, band, batch, x0, n, band.first_row, band_last);
                continue;
            }
            uint32_t marked = 0;
            int64_t y0 = -1, y1 = -1;
            for (int64_t r = band.first_row; r <= band_last; ++r) {
                const uint32_t m = Ops::count_marked(job.key_points + static_cast<size_t>(r) * job.width + x0, n);
                if (m == 0) continue;
                if (y0 < 0) y0 = r;
                y1 = r;
                marked += m;
            }
            if (marked == 0) continue;
            if (uint64_t{marked} * kDenseShare >= uint64_t{n} * band.rows) {
                sliding_strip<Ops>(job, band, batch, sums, kRing ? ring : nullptr, x0, n, y0, y1);
            } else {
                direct_strip<Ops>(job, band, batch, x0, n, y0, y1);
            }
        }
        flush<Ops>(batch, job, band);
        collected = write_band<Ops>(job, band, total, collected);
    }
    // The costs of the last key point, exact, as the plain collector leaves them.
    if (last_row >= 0) {
        const size_t row = static_cast<size_t>(last_row) * job.width;
        int64_t x = area.last_col;
        while (job.key_points[row + static_cast<size_t>(x)] == 0) --x;
        const size_t i = row + static_cast<size_t>(x);
        match_costs_c(job.left + i, job.right + i, job.width, job.neg, job.pos, job.costs);
    }
    return collected;
}

// The decision of kMaxBatch key points in as many batches of Ops as that
// takes, as flush forms them: the table's entry point for the test that
// proves it equal to decide_each.
template <class Ops>
PARVEX_MATCH_TARGET void decide_batches(const uint16_t (*costs)[kMaxShifts], uint32_t count, uint16_t neg,
                                        Decision *d) {
    constexpr uint32_t kSize = BatchOf<Ops>::kSize;
    static_assert(kMaxBatch % kSize == 0, "whole batches");
    if constexpr (kSize == kMaxBatch) {
        Ops::decide(costs, count, neg, d);
    } else {
        d->matched = d->recheck = 0;
        for (uint32_t k0 = 0; k0 < kMaxBatch; k0 += kSize) {
            Decision part;
            Ops::decide(costs + k0, count, neg, &part);
            const auto copy = [k0](const auto &from, auto &to) {
                std::memcpy(to + k0, from, kSize * sizeof from[0]);
            };
            copy(part.selection.best, d->selection.best);
            copy(part.selection.best_index, d->selection.best_index);
            copy(part.selection.second, d->selection.second);
            copy(part.selection.second_index, d->selection.second_index);
            copy(part.disparity, d->disparity);
            const uint32_t mask = (uint32_t{1} << kSize) - 1;
            d->matched |= (part.matched & mask) << k0;
            d->recheck |= (part.recheck & mask) << k0;
        }
    }
}

}  // namespace
}  // namespace parvex::kernels::fast

#endif  // PARVEX_KERNELS_MATCH_STRIPS_H
