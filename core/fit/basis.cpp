#include "core/fit/basis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/detail/cancel.hpp"

namespace quorvane {

void Basis::oscillation(double, double, double*, double*) const {
    throw std::logic_error("Basis::oscillation: this basis has no oscillating terms");
}

void Basis::constant(double* col) const {
    std::fill(col, col + size(), 1.0);
}

const std::vector<double>* Basis::grid_columns(const std::vector<double>& rates) const {
    std::call_once(grid_once_, [&] {
        const std::size_t n = size();
        // Grown a column at a time inside one allocation: on a long decay the
        // table is gigabytes, and touching it all at once (the zero fill of a
        // single resize) would take seconds without a poll.
        grid_cols_.reserve(n * rates.size());
        for (std::size_t k = 0; k < rates.size(); ++k) {
            poll_cancel();
            grid_cols_.resize((k + 1) * n);
            exponential(rates[k], grid_cols_.data() + k * n, nullptr);
        }
        grid_rates_ = rates;
    });
    return grid_rates_ == rates ? &grid_cols_ : nullptr;
}

void Basis::exponential_block(double, std::size_t, std::size_t, double*, double*) const {
    throw std::logic_error("Basis::exponential_block: this basis is evaluated whole");
}

void Basis::oscillation_block(double, double, std::size_t, std::size_t, double*, double*) const {
    throw std::logic_error("Basis::oscillation_block: this basis is evaluated whole");
}

void Basis::constant_block(std::size_t, std::size_t len, double* col) const {
    std::fill(col, col + len, 1.0);
}

ExponentialBasis::ExponentialBasis(const double* t, std::size_t n) : t_(t, t + n) {
    init();
}

ExponentialBasis::ExponentialBasis(std::vector<double>&& t) : t_(std::move(t)) {
    init();
}

void ExponentialBasis::init() {
    const std::size_t n = t_.size();
    const double* t = t_.data();
    // NaN-safe minimum: comparisons with NaN are false, so a NaN never wins.
    double lo = n ? t[0] : 0.0;
    for (std::size_t i = 1; i < n; ++i)
        if (t[i] < lo) lo = t[i];
    t_ref_ = std::isfinite(lo) ? lo : 0.0;
    // τ = t − 0 is t, bit for bit: the normalised frame (which starts at 0)
    // keeps a single array.
    if (t_ref_ != 0.0) {
        tau_.resize(n);
        for (std::size_t i = 0; i < n; ++i) tau_[i] = t_[i] - t_ref_;
    }
    const double* tau = this->tau();
    // Ascending uniform samples allow e^{-λτ_i} by repeated multiplication.
    if (n > 2 && tau[0] == 0.0) {
        const double h = tau[n - 1] / static_cast<double>(n - 1);
        bool uniform = h > 0.0 && std::isfinite(h);
        for (std::size_t i = 1; i < n && uniform; ++i)
            uniform = std::fabs(tau[i] - static_cast<double>(i) * h) <= 1e-12 * tau[n - 1];
        if (uniform) step_ = h;
    }
}

ExponentialBasis::~ExponentialBasis() = default;

bool ExponentialBasis::make_frame(const double* t, std::size_t n, SampleFrame& frame,
                                  std::unique_ptr<ExponentialBasis>& owner) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(t[i])) return false;
    if (n < 2) return false;
    // Stable: tied times keep the caller's order here; the fit orders the
    // samples within a tie by their values (see fit_decay), so that ties
    // too give the same answer in any order. Times in order (the usual case)
    // need no sort, which on a long decay would take seconds without a poll,
    // and no order array (empty: the caller's).
    std::vector<std::size_t> order;
    if (!std::is_sorted(t, t + n)) {
        order.resize(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
    }
    auto at = [&](std::size_t i) { return order.empty() ? i : order[i]; };
    const double lo = t[at(0)], hi = t[at(n - 1)];
    const double span = hi - lo;
    if (!(span > 0.0) || !std::isfinite(span)) return false;
    std::vector<double> tau(n);
    for (std::size_t i = 0; i < n; ++i) tau[i] = (t[at(i)] - lo) / span;
    owner = std::make_unique<ExponentialBasis>(std::move(tau));
    frame.order = std::move(order);
    frame.origin = lo;
    frame.scale = span;
    frame.basis = owner.get();
    return true;
}

const SampleFrame* ExponentialBasis::frame() const {
    std::call_once(frame_once_, [&] {
        if (!make_frame(t_.data(), t_.size(), frame_, frame_basis_)) frame_.basis = nullptr;
    });
    return frame_.basis ? &frame_ : nullptr;
}

void ExponentialBasis::exponential(double rate, double* col, double* dcol) const {
    exponential_block(rate, 0, t_.size(), col, dcol);
}

void ExponentialBasis::exponential_block(double rate, std::size_t first, std::size_t len, double* col,
                                         double* dcol) const {
    const double* tau = this->tau() + first;
    if (step_ > 0.0) {
        // e^{-λτ} at τ = (16j + r)h as A_j·q^r: sixteen powers q^r, block anchors
        // A_j = e^{-16jλh} re-taken exactly every fourth block, and independent
        // products in between (no serial chain), within a few units of rounding.
        // A block of samples starts from the exact anchor at or before it, so
        // it holds the same bits as the whole column.
        double pw[16];
        pw[0] = 1.0;
        const double q = std::exp(-rate * step_);
        for (int r = 1; r < 16; ++r) pw[r] = pw[r - 1] * q;
        const double q16 = std::exp(-rate * step_ * 16.0);
        double anchor = 1.0;
        const std::size_t end = first + len;
        for (std::size_t j = first / 64 * 4; j * 16 < end; ++j) {
            if (j % 4 == 0) anchor = std::exp(-rate * step_ * static_cast<double>(16 * j));
            const std::size_t base = 16 * j;
            const std::size_t count = end - base < 16 ? end - base : 16;
            for (std::size_t r = base < first ? first - base : 0; r < count; ++r)
                col[base - first + r] = anchor * pw[r];
            anchor *= q16;
        }
    } else {
        for (std::size_t i = 0; i < len; ++i) col[i] = std::exp(-rate * tau[i]);
    }
    if (dcol)
        for (std::size_t i = 0; i < len; ++i) dcol[i] = -rate * tau[i] * col[i];
}

void ExponentialBasis::oscillation(double rate, double omega, double* cols, double* dcols) const {
    const std::size_t n = t_.size();
    oscillation_block(rate, omega, 0, n, cols, dcols);
}

void ExponentialBasis::oscillation_block(double rate, double omega, std::size_t first, std::size_t n, double* cols,
                                         double* dcols) const {
    const double* tau = this->tau() + first;
    double* c = cols;
    double* s = cols + n;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = std::exp(-rate * tau[i]);
        c[i] = e * std::cos(omega * tau[i]);
        s[i] = e * std::sin(omega * tau[i]);
    }
    if (dcols) {
        for (std::size_t i = 0; i < n; ++i) {
            const double lt = -rate * tau[i];
            dcols[i] = lt * c[i];
            dcols[n + i] = lt * s[i];
            dcols[2 * n + i] = -tau[i] * s[i];
            dcols[3 * n + i] = tau[i] * c[i];
        }
    }
}

}  // namespace quorvane
