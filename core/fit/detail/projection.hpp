// Variable projection: for given nonlinear parameters the linear coefficients
// are the weighted least-squares solution by pivoted QR, and the residual's
// Jacobian with respect to θ is Kaufman's form −P⊥ W ∂Φ/∂θ c (the Golub–Pereyra
// term that it drops vanishes at a zero-residual solution and costs a second
// solve per parameter; the iteration converges to the same points without it).
#pragma once

#include <cstddef>
#include <vector>

#include "core/fit/basis.hpp"
#include "core/fit/detail/levenberg_marquardt.hpp"
#include "core/fit/detail/model.hpp"

namespace quorvane::fit_detail {

struct Data {
    const Basis* basis = nullptr;
    const double* y = nullptr;
    const double* w = nullptr;   // weights 1/σ_i, or null for 1
    const double* wy = nullptr;  // y_i·w_i when the caller keeps it (it is fixed for a fit), else null
    std::size_t n = 0;
    // The coefficient of every pure exponential >= 0 (the linear step is then
    // non-negative least squares; the offset and damped cosines stay free).
    bool nonnegative = false;
};

// ½‖W(y − Φc)‖² at θ; c (n_columns values) receives the coefficients. When g
// and h are given, also the gradient and the Gauss–Newton matrix over θ.
// Uses the normal equations when they are well enough conditioned, else QR.
double project(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g, double* h);

// The same by pivoted QR always; afterwards ws.qr/tau/perm/rank hold the
// factored weighted basis and ws.qtb the rotated data (the residual scan uses them).
// keep (n_columns flags, or null for all): the columns not kept are left out
// of the projection (their coefficients are 0), which is the projection of the
// active set of the non-negative problem.
double project_qr(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                  double* h, const char* keep = nullptr);

// The passive set (the columns in the solution) of the non-negative problem on
// the basis already in ws.phi, by Lawson and Hanson's active-set method.
std::vector<char> nnls_passive_set(const Data& d, const Structure& s, Workspace& ws);

// The projection as an Objective over θ for the Levenberg–Marquardt loop.
// qr_only: always by QR. The normal equations square the basis's condition
// number, which is harmless on the way but leaves relative errors of about
// cond²·ε in the coefficients: on exact data that is far above the residual,
// so the last steps to the optimum are taken by QR.
class ProjectedObjective final : public Objective {
public:
    ProjectedObjective(const Data& d, const Structure& s, Workspace& ws, double* c, bool qr_only = false)
        : d_(d), s_(s), ws_(ws), c_(c), qr_only_(qr_only) {}
    std::size_t dimension() const override { return s_.n_nonlinear(); }
    double evaluate(const double* x, double* g, double* h) override {
        return qr_only_ ? project_qr(d_, s_, x, ws_, c_, g, h) : project(d_, s_, x, ws_, c_, g, h);
    }

private:
    const Data& d_;
    const Structure& s_;
    Workspace& ws_;
    double* c_;
    bool qr_only_;
};

}  // namespace quorvane::fit_detail
