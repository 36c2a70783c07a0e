// The structure of a separable model (which terms oscillate, whether there is
// an offset), the layout of its parameter vectors, and the evaluation of its
// basis into a reusable workspace. Shared by the projection, the likelihood
// refinement, the covariance and the start search.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/fit/basis.hpp"

namespace quorvane::fit_detail {

// Nonlinear parameters θ: per term ln λ, then ω for an oscillating term.
// Linear coefficients c: per term one (exponential) or two (C, S) columns, then
// the offset column. Basis derivatives: per term one block (∂/∂lnλ) or four
// (∂C/∂lnλ, ∂S/∂lnλ, ∂C/∂ω, ∂S/∂ω).
struct Structure {
    std::vector<char> oscillating;  // one flag per term
    bool offset = false;

    std::size_t n_terms() const { return oscillating.size(); }
    std::size_t n_nonlinear() const;
    std::size_t n_columns() const;
    std::size_t n_dblocks() const;
    std::size_t n_parameters() const { return n_nonlinear() + n_columns(); }
};

struct BlockedState;  // blocked.hpp

// Buffers of one fit, sized once for the largest model it will try.
struct Workspace {
    std::size_t n = 0;
    std::vector<double> phi;   // n × columns, column-major
    std::vector<double> dphi;  // n × derivative blocks
    std::vector<double> qr;    // weighted copy of phi, factored
    std::vector<double> tau, norms, qtb, resid, tmp, mu;
    std::vector<double> jac;  // n × parameters: Jacobian columns
    std::vector<int> perm;
    int rank = 0;
    void reserve(std::size_t n_samples, std::size_t max_columns, std::size_t max_blocks, std::size_t max_params);
    // The per-sample vectors and the small per-column ones only: the n-long
    // columns (phi, qr, dphi, jac) are left to grow with the largest model
    // actually evaluated (fill_basis, and jac where it is filled), not the
    // largest allowed, which an automatic K seldom reaches. Growth keeps what
    // is held and adds zeros, as reserve's zero fill would have left there,
    // so the arithmetic is the same either way.
    void reserve_samples(std::size_t n_samples, std::size_t max_columns);
    void grow(std::size_t columns, std::size_t blocks);
    // Set (by reserve_blocks in blocked.hpp) when a long decay is worked in
    // blocks of samples: the arrays above then stay empty, and the
    // projection, the residual scan and the likelihood take their blocked forms.
    std::shared_ptr<BlockedState> blocked;
};

// Fill ws.phi (and ws.dphi when derivs) for θ.
void fill_basis(const Basis& basis, const Structure& s, const double* theta, Workspace& ws, bool derivs);
// The same for samples [first, first + len) into columns of len values.
void fill_basis_block(const Basis& basis, const Structure& s, const double* theta, std::size_t first, std::size_t len,
                      double* phi, double* dphi);

// out = ∂(Φ c)/∂θ_k at the basis in ws (dphi must be filled).
void model_derivative(const Structure& s, const Workspace& ws, const double* c, std::size_t k, double* out);
// The same times the weights w (null: 1), in one pass.
void model_derivative(const Structure& s, const Workspace& ws, const double* c, std::size_t k, const double* w,
                      double* out);

// The same on columns of n values at dphi.
void model_derivative(const Structure& s, const double* dphi, std::size_t n, const double* c, std::size_t k,
                      const double* w, double* out);

// out = Φ c.
void model_values(const Structure& s, const Workspace& ws, const double* c, double* out);
void model_values(const Structure& s, const double* phi, std::size_t n, const double* c, double* out);

}  // namespace quorvane::fit_detail
