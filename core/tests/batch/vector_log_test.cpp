#include "core/batch/detail/vector_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quorvane {
namespace {

// The error of v in units in the last place of the reference, taken in long
// double (64-bit significand on x86: 11 bits beyond double).
double ulps(double v, long double reference) {
    const double r = static_cast<double>(reference);
    const double ulp = std::nextafter(std::fabs(r), std::numeric_limits<double>::infinity()) - std::fabs(r);
    return static_cast<double>(std::fabs(static_cast<long double>(v) - reference) / ulp);
}

TEST(BatchVectorLog, WithinTwoUlpsOverTheNormalRange) {
    std::vector<double> x;
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    std::uniform_int_distribution<int> expo(-1021, 1023);
    for (int i = 0; i < 20000; ++i) x.push_back(std::ldexp(mant(gen), expo(gen)));
    // Near 1, where log is small and relative accuracy is hardest, and about √2, where the reduction switches.
    std::uniform_real_distribution<double> near(-1e-3, 1e-3);
    for (int i = 0; i < 20000; ++i) x.push_back(1.0 + near(gen));
    for (int i = 0; i < 2000; ++i) x.push_back(std::sqrt(2.0) * (1.0 + near(gen) * 1e-9));
    for (double v : {1.0, 2.0, 0.5, 3.0, 1e-300, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 10.0})
        x.push_back(v);
    std::vector<double> out(x.size());
    batch_detail::log_many(x.data(), out.data(), x.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(batch_detail::log_many_covers(x[i]));
        if (x[i] == 1.0) {
            EXPECT_EQ(out[i], 0.0);
            continue;
        }
        worst = std::max(worst, ulps(out[i], std::log(static_cast<long double>(x[i]))));
    }
    EXPECT_LE(worst, 2.0);
}

TEST(BatchVectorLog, CoversExactlyTheNormalPositiveFiniteValues) {
    EXPECT_FALSE(batch_detail::log_many_covers(0.0));
    EXPECT_FALSE(batch_detail::log_many_covers(-1.0));
    EXPECT_FALSE(batch_detail::log_many_covers(4.9e-324));
    EXPECT_FALSE(batch_detail::log_many_covers(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(batch_detail::log_many_covers(std::nan("")));
    EXPECT_TRUE(batch_detail::log_many_covers(std::numeric_limits<double>::min()));
    EXPECT_TRUE(batch_detail::log_many_covers(std::numeric_limits<double>::max()));
}

}  // namespace
}  // namespace quorvane
