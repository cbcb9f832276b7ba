// The one way the tool writes a number with a fixed count of decimals, for
// people: never "-0.00" for a value that rounds to zero.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace parvex::cli {

inline std::string fixed(double v, int digits, bool sign = false) {
    if (std::fabs(v) < 0.5 * std::pow(10.0, -digits)) v = 0; // no "-0.00"
    char buf[64];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", digits, v);
    return buf;
}

} // namespace parvex::cli
