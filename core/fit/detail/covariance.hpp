// From the internal parameters [ln λ, ω, c (C/S coefficients at t_ref), offset]
// and their covariance (the inverse Fisher information) to what users read:
// rates, amplitudes at t = 0, frequencies, phases and the offset, ordered by rate,
// with the covariance carried through the Jacobian of that map.
#pragma once

#include <string>
#include <vector>

#include "core/fit/detail/model.hpp"
#include "core/fit/fit.hpp"

namespace quorvane::fit_detail {

// Inverse of the information matrix h (q × q) scaled by `scale`; false (NaN
// entries) when h is singular.
bool invert_information(const std::vector<double>& h, std::size_t q, double scale, std::vector<double>& cov);

// Fill the component fields, parameter names and covariance of r from the
// internal solution. t_ref: the basis's reference time.
void external_parameters(const Structure& s, const double* theta, const double* c, const std::vector<double>& cov,
                         double t_ref, FitResult& r);

}  // namespace quorvane::fit_detail
