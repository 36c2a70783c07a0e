#include "core/fit/detail/verdict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using quorvane::FitOptions;
using quorvane::FitResult;
using quorvane::fit_detail::degenerate_optimum;
using quorvane::fit_detail::Structure;

// Terms of a model at an optimum: each a rate (and a frequency when it
// oscillates), its error, and its amplitude at the first sample with error.
struct Term {
    bool oscillating;
    double rate, frequency, rate_err, amplitude, amplitude_err;
};

bool judge(const std::vector<Term>& terms, int n_components, std::string& why) {
    Structure s;
    std::vector<double> theta;
    FitResult r;
    r.t_first = 0.5;
    for (const Term& term : terms) {
        s.oscillating.push_back(term.oscillating ? 1 : 0);
        theta.push_back(std::log(term.rate));
        if (term.oscillating) theta.push_back(term.frequency);
        r.rates.push_back(term.rate);
        r.rates_err.push_back(term.rate_err);
        r.amplitudes_first.push_back(term.amplitude);
        r.amplitudes_first_err.push_back(term.amplitude_err);
    }
    FitOptions o;  // merge_ratio 1.02, zero_amplitude_z 1
    o.n_components = n_components;
    return degenerate_optimum(s, theta.data(), r, o, why);
}

// Rates merge only between terms of a kind, and oscillations only at the same
// frequency (within 1e-3 of it, relative above 1): two decays at one rate are
// one decay, a decay and an oscillation at one rate are not.
TEST(DegenerateOptimum, RatesMergeOnlyWithinAKindAndAFrequency) {
    struct Case {
        const char* name;
        std::vector<Term> terms;
        bool merged;
    };
    const Case cases[] = {
        {"two decays 1 % apart", {{false, 0.5, 0, 0.01, 1, 0.1}, {false, 0.505, 0, 0.01, 1, 0.1}}, true},
        {"two decays 5 % apart", {{false, 0.5, 0, 0.01, 1, 0.1}, {false, 0.525, 0, 0.01, 1, 0.1}}, false},
        {"a decay and an oscillation", {{false, 0.5, 0, 0.01, 1, 0.1}, {true, 0.5, 2.0, 0.01, 1, 0.1}}, false},
        {"oscillations at two frequencies", {{true, 0.5, 2.0, 0.01, 1, 0.1}, {true, 0.5, 3.0, 0.01, 1, 0.1}}, false},
        {"oscillations at one frequency", {{true, 0.5, 2.0, 0.01, 1, 0.1}, {true, 0.5, 2.001, 0.01, 1, 0.1}}, true},
        {"the merged pair after an oscillation",
         {{true, 0.5, 2.0, 0.01, 1, 0.1}, {false, 0.8, 0, 0.01, 1, 0.1}, {false, 0.801, 0, 0.01, 1, 0.1}},
         true},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(judge(c.terms, 0, why), c.merged) << c.name << ": " << why;
        EXPECT_EQ(why.rfind("rates merged (", 0) == 0, c.merged) << c.name << ": " << why;
    }
}

TEST(DegenerateOptimum, EveryFailedTestIsNamedAndAGivenKIsQuestioned) {
    // The second rate's error exceeds it, the third amplitude is within its
    // error of zero, the first term is sound.
    const std::vector<Term> terms{
        {false, 0.2, 0, 0.01, 2.0, 0.1}, {false, 3.0, 0, 4.0, 1.0, 0.1}, {false, 9.0, 0, 0.5, 0.05, 0.1}};
    std::string chosen, given;
    ASSERT_TRUE(judge(terms, 0, chosen));
    ASSERT_TRUE(judge(terms, 3, given));
    EXPECT_EQ(chosen,
              "the rate 3 is not determined by the samples (± 4); the component with rate 9 has an amplitude "
              "indistinguishable from zero (0.05 ± 0.1 at the first sample, t = 0.5)");
    EXPECT_EQ(given, chosen + ": fewer components, or n_components=None to let the criterion choose, may fit as well");

    std::string none;
    EXPECT_FALSE(judge({{false, 0.2, 0, 0.01, 2.0, 0.1}, {false, 3.0, 0, 0.2, 1.0, 0.1}}, 2, none));
    EXPECT_TRUE(none.empty());
    // A NaN error determines nothing.
    EXPECT_TRUE(judge({{false, 0.2, 0, std::nan(""), 2.0, 0.1}}, 1, none));
}

}  // namespace
