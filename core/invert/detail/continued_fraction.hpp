// The two numerical kernels of the de Hoog inversion: the quotient-difference
// algorithm that turns the power-series coefficients a_0..a_2M of the Fourier
// series into the coefficients of its continued fraction, and the evaluation of
// that fraction at one point z of the unit circle.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace quorvane::detail {

using Complex = std::complex<double>;

// Coefficients d_0..d_n of the continued fraction
//   a_0 + a_1 z + a_2 z² + ... = d_0 / (1 + d_1 z / (1 + d_2 z / (1 + ...)))
// from a_0..a_n by the quotient-difference algorithm (n = a.size() - 1, even).
// A division by zero in the table (a degenerate series) leaves non-finite
// entries; callers stop the fraction at the first d that is zero or not finite.
std::vector<Complex> qd_coefficients(const std::vector<Complex>& a);

// The n-th convergent A_n / B_n of the fraction with coefficients d_0..d_n at z.
// With accelerate, the tail beyond d_{n-1} is replaced by the limit of the
// fraction with constant coefficients (de Hoog, Knight and Stokes), which
// gains several digits at the same n. n ≥ 1 is required for acceleration.
Complex convergent(const std::vector<Complex>& d, std::size_t n, Complex z, bool accelerate);

}  // namespace quorvane::detail
