#include "core/batch/detail/vector_log.hpp"

#include <cstdint>
#include <cstring>

#include "core/detail/multiversion.hpp"

namespace quorvane::batch_detail {

namespace {

constexpr std::uint64_t kMantissa = 0x000FFFFFFFFFFFFFULL;
constexpr std::uint64_t kOne = 0x3FF0000000000000ULL;    // the bits of 1.0
constexpr std::uint64_t kMagic = 0x4330000000000000ULL;  // the bits of 2^52
constexpr double kTwo52 = 4503599627370496.0;
constexpr std::uint64_t kSqrt2Bits = 0x3FF6A09E667F3BCDULL;  // the bits of √2 rounded
// ln 2 = kLn2Hi + kLn2Lo, kLn2Hi with its low 32 bits zero (e·kLn2Hi is exact for |e| < 2^11).
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

}  // namespace

// A 256-bit clone for CPUs that have it (see multiversion.hpp).
QUORVANE_MULTIVERSION void log_many(const double* x, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        // m in [1, 2) from the mantissa, moved to [√½, √2) by taking one from
        // its exponent (and adding one to x's) when it lies above √2; in
        // integer arithmetic, which packs into lanes without branches.
        std::uint64_t mbits = (bits & kMantissa) | kOne;
        const std::uint64_t upper = mbits > kSqrt2Bits ? 1 : 0;
        mbits -= upper << 52;
        // The biased exponent as a double, exactly, without an integer
        // conversion the 256-bit lanes lack: (2^52 + E) − 2^52.
        const std::uint64_t ebits = kMagic | ((bits >> 52) + upper);
        double eb, m;
        std::memcpy(&eb, &ebits, sizeof eb);
        std::memcpy(&m, &mbits, sizeof m);
        const double e = (eb - kTwo52) - 1023.0;
        const double s = (m - 1.0) / (m + 1.0);
        const double z = s * s;
        // 2 atanh s − 2s = s·z·Σ 2/(2k+1)·z^(k−1), k = 1..10, by Horner.
        double p = 2.0 / 21.0;
        p = p * z + 2.0 / 19.0;
        p = p * z + 2.0 / 17.0;
        p = p * z + 2.0 / 15.0;
        p = p * z + 2.0 / 13.0;
        p = p * z + 2.0 / 11.0;
        p = p * z + 2.0 / 9.0;
        p = p * z + 2.0 / 7.0;
        p = p * z + 2.0 / 5.0;
        p = p * z + 2.0 / 3.0;
        const double log_m = 2.0 * s + s * z * p;
        out[i] = e * kLn2Hi + (log_m + e * kLn2Lo);
    }
}

}  // namespace quorvane::batch_detail
