// Test-signal generators and noise tools.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane {

std::vector<double> gen_step(const std::vector<double>& t, double t0, double amplitude);
std::vector<double> gen_damped_sine(const std::vector<double>& t, double amplitude, double rate, double omega,
                                    double phi);
// Throws std::invalid_argument when amplitudes and rates differ in length.
std::vector<double> gen_exp_sum(const std::vector<double>& t, const std::vector<double>& amplitudes,
                                const std::vector<double>& rates);
std::vector<double> gen_diffusion(const std::vector<double>& t, double amplitude);

// f + sigma·z with z from MT19937 (polar method); seed < 0 draws a seed from
// the operating system's random source.
std::vector<double> add_noise(const std::vector<double>& f, double sigma, std::int32_t seed);

// Upper median of |f[i+1] - f[i]| divided by 0.6745·√2.
double estimate_noise(const std::vector<double>& f);

}  // namespace quorvane
