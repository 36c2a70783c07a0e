// The objective over all parameters at once, x = [θ, c]: weighted least squares
// (Gaussian) or half the Poisson deviance, with the Fisher information as the
// curvature matrix. Variable projection finds the minimum of the least-squares
// problem; this form refines Poisson fits by maximum likelihood and gives the
// covariance of every parameter in both cases.
#pragma once

#include <cstddef>

#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/projection.hpp"

namespace quorvane::fit_detail {

class JointObjective final : public Objective {
public:
    JointObjective(const Data& d, const Structure& s, Workspace& ws, bool poisson)
        : d_(d), s_(s), ws_(ws), poisson_(poisson) {}
    std::size_t dimension() const override { return s_.n_parameters(); }
    // f = ½ Σ w²(y−μ)² or Σ [y ln(y/μ) − (y − μ)]; g its gradient; h the Fisher
    // information Σ w² ∂μ∂μᵀ or Σ ∂μ∂μᵀ/μ. Poisson: +inf where some μ_i <= 0
    // with y_i > 0, or μ_i < 0.
    double evaluate(const double* x, double* g, double* h) override;

private:
    const Data& d_;
    const Structure& s_;
    Workspace& ws_;
    bool poisson_;
};

}  // namespace quorvane::fit_detail
