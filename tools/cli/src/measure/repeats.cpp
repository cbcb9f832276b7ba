#include "measure/repeats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace parvex::cli {

uint32_t horizontal_period(const Gray &view) {
    const uint32_t w = view.width, h = view.height;
    const uint32_t max_lag = std::min<uint32_t>(256, w / 3);
    if (w < 8 || h == 0 || max_lag < 2) return 0;
    const uint32_t rows = std::min<uint32_t>(64, h);
    // Each sampled row without its mean, so that a bright row does not
    // correlate with itself at every lag.
    std::vector<std::vector<double>> sample(rows);
    for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t *p = view.pixels.data() + static_cast<size_t>((2 * k + 1) * h / (2 * rows)) * w;
        double mean = 0;
        for (uint32_t x = 0; x < w; ++x) mean += p[x];
        mean /= w;
        sample[k].resize(w);
        for (uint32_t x = 0; x < w; ++x) sample[k][x] = p[x] - mean;
    }
    bool dipped = false;
    for (uint32_t lag = 1; lag <= max_lag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (const auto &r : sample)
            for (uint32_t x = 0; x + lag < w; ++x) {
                xy += r[x] * r[x + lag];
                xx += r[x] * r[x];
                yy += r[x + lag] * r[x + lag];
            }
        if (xx <= 0 || yy <= 0) return 0; // flat
        const double c = xy / std::sqrt(xx * yy);
        if (c < 0.25) dipped = true;
        else if (dipped && c >= 0.7 && lag >= 2) return lag;
    }
    return 0;
}

} // namespace parvex::cli
