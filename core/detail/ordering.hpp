// Comparators that stay strict weak orderings when keys are NaN: NaN sorts
// after every number, so std::sort can never run off the array.
#pragma once

#include <cmath>

namespace quorvane::detail {

// Ascending, NaN last.
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Descending, NaN last.
inline bool greater_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace quorvane::detail
