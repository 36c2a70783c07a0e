// The natural logarithm of many values at once, in a form the compiler packs
// into vector lanes: the likelihood of a photon-count decay takes one log per
// bin at every evaluation, and one at a time (the C library's) they are most
// of an evaluation's cost.
//
// log x = e·ln 2 + log m with x = m·2^e, m in [√½, √2), and log m = 2 atanh s,
// s = (m − 1)/(m + 1), by its odd series to s²¹ (|s| < 0.172: the next term is
// below 1e-17 of the sum); ln 2 split in two (Cody–Waite) so that e·ln 2 is
// exact in its high part. Within a few units in the last place of the
// correctly rounded log (the tests bound it against the C library's). Plain
// IEEE operations without contraction: the same bits in every vector width.
#pragma once

#include <cstddef>

namespace quorvane::batch_detail {

// out[i] = log(x[i]) for normal positive finite x[i]; any other x[i] (zero,
// subnormal, negative, infinite, NaN) gives an unspecified finite-or-not
// value that the caller must replace (e.g. by std::log).
void log_many(const double* x, double* out, std::size_t n);

// Whether log_many's result for x is the log: x normal, positive and finite.
inline bool log_many_covers(double x) {
    return x >= 2.2250738585072014e-308 && x <= 1.7976931348623157e308;
}

}  // namespace quorvane::batch_detail
