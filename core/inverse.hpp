// Numerical inverse Laplace transform by the Gaver-Stehfest formula.
#pragma once

#include <complex>
#include <functional>
#include <vector>

#include "core/records.hpp"

namespace quorvane {

using ComplexFunction = std::function<std::complex<double>(std::complex<double>)>;

// Effective number of terms for a requested N: min(N, 18) rounded up to even.
int stehfest_terms(int n_requested);

// Stehfest weights V_1..V_M (M even). A negative M throws the container's
// std::length_error.
std::vector<double> stehfest_weights(int m);

// f(t) at every t of t_eval. sigma, b and cfg are accepted and not read.
std::vector<double> inverse_weeks(const ComplexFunction& F, const std::vector<double>& t_eval, double sigma, double b,
                                  int n_terms, const TransformConfig& cfg);

}  // namespace quorvane
