// The basis of a separable exponential model: for given nonlinear parameters
// (a rate, and a frequency for a damped oscillation) it fills the columns that
// multiply the linear amplitudes at the sample times, and their derivatives with
// respect to ln λ and ω. The solver (variable projection, Levenberg–Marquardt,
// covariance, Poisson likelihood) sees the model only through this interface,
// so a different basis (exponentials convolved with an instrument response, say)
// reuses all of it by overriding these functions.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvane {

class Basis {
public:
    virtual ~Basis() = default;

    // Number of samples n; every column has this length.
    virtual std::size_t size() const = 0;

    // Sample times, used for default rate bounds, start estimates and reports.
    virtual const double* times() const = 0;

    // Time at which the fitted linear coefficients are the amplitudes: the pure
    // exponential basis uses e^{-λ(t − t_ref)} with t_ref = min t so that no
    // column overflows; the reported amplitudes are converted to t = 0. A basis
    // whose coefficients are already the reported amplitudes returns 0.
    virtual double reference_time() const { return 0.0; }

    // col[i] = b(λ; t_i); dcol[i] = ∂b/∂ln λ (dcol may be null).
    virtual void exponential(double rate, double* col, double* dcol) const = 0;

    // A damped oscillation: cols = [C | S] (2n values) with C = e^{-λτ}cos ωτ and
    // S = e^{-λτ} sin ωτ; dcols = [∂C/∂lnλ | ∂S/∂lnλ | ∂C/∂ω | ∂S/∂ω] (4n values,
    // may be null). Only called when supports_oscillations() is true.
    virtual bool supports_oscillations() const { return false; }
    virtual void oscillation(double rate, double omega, double* cols, double* dcols) const;

    // The column of a constant baseline (default: ones).
    virtual void constant(double* col) const;

    // Evaluation by blocks of samples, so that a long decay is never held as
    // whole columns: the same values as above for samples [first, first + len).
    // A basis that cannot (a convolution needs every earlier sample) says so
    // and is always evaluated whole.
    virtual bool blockwise() const { return false; }
    virtual void exponential_block(double rate, std::size_t first, std::size_t len, double* col, double* dcol) const;
    virtual void oscillation_block(double rate, double omega, std::size_t first, std::size_t len, double* cols,
                                   double* dcols) const;
    virtual void constant_block(std::size_t first, std::size_t len, double* col) const;

    // The columns b(λ_k; t) of a rate grid (n values per rate, one rate after
    // the other), kept with the basis: every fit on the same samples and rate
    // bounds (the decays of a batch) scans the same grid, so it is evaluated
    // once and shared. The first grid asked for is kept; another grid gets
    // null, and the caller evaluates its columns itself (the same values).
    // Safe to call from many threads at once.
    const std::vector<double>* grid_columns(const std::vector<double>& rates) const;

private:
    mutable std::once_flag grid_once_;
    mutable std::vector<double> grid_rates_, grid_cols_;
};

class ExponentialBasis;

// The samples seen in a frame where the answer cannot depend on the units of t,
// on where t = 0 lies, or on the order of the samples: τ = (t − origin) / scale
// with origin = min t and scale = the span, in ascending order. A fit runs on
// τ and maps its parameters back (rates divide by scale, amplitudes move from
// τ = 0 to t = 0, covariances by the chain rule).
struct SampleFrame {
    std::vector<std::size_t> order;  // sample order[i] of the caller is τ_i; empty: the caller's order
    double origin = 0.0, scale = 1.0;
    const ExponentialBasis* basis = nullptr;  // e^{-λτ} at the ascending τ
};

// e^{-λ(t − t_ref)} (and e^{-λτ}cos/sin ωτ) at the given times, t_ref = min t.
class ExponentialBasis final : public Basis {
public:
    ExponentialBasis(const double* t, std::size_t n);
    // The same, taking the times over (no copy: a long decay's times are held once).
    explicit ExponentialBasis(std::vector<double>&& t);
    ~ExponentialBasis() override;

    // The normalised frame of the samples t[0..n) without a basis on the
    // caller's times (what a single fit needs); false where frame() is null.
    static bool make_frame(const double* t, std::size_t n, SampleFrame& frame,
                           std::unique_ptr<ExponentialBasis>& owner);

    // The normalised frame of these samples, built once and shared by every
    // fit on them (the decays of a batch); null when t is not finite or spans
    // no interval (the fit then reports the input as invalid).
    const SampleFrame* frame() const;
    std::size_t size() const override { return t_.size(); }
    const double* times() const override { return t_.data(); }
    double reference_time() const override { return t_ref_; }
    void exponential(double rate, double* col, double* dcol) const override;
    bool supports_oscillations() const override { return true; }
    void oscillation(double rate, double omega, double* cols, double* dcols) const override;
    bool blockwise() const override { return true; }
    // Uniform samples: first must be a multiple of 64 (where the whole column
    // re-takes its anchor), so that a block has the whole column's bits.
    void exponential_block(double rate, std::size_t first, std::size_t len, double* col, double* dcol) const override;
    void oscillation_block(double rate, double omega, std::size_t first, std::size_t len, double* cols,
                           double* dcols) const override;

private:
    void init();
    std::vector<double> t_;    // as given
    std::vector<double> tau_;  // t − t_ref; empty when t_ref = 0 (τ is t itself, held once)
    const double* tau() const { return tau_.empty() ? t_.data() : tau_.data(); }
    double t_ref_ = 0.0;
    double step_ = 0.0;  // > 0 when τ_i = i·step (ascending uniform samples)
    mutable std::once_flag frame_once_;
    mutable SampleFrame frame_;
    mutable std::unique_ptr<ExponentialBasis> frame_basis_;
};

}  // namespace quorvane
