#include "core/batch/fit_many.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/batch/warm_start.hpp"
#include "core/fit/limits.hpp"

namespace quorvane {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

BatchArrays allocate_batch(std::size_t n_decays, std::size_t width) {
    BatchArrays a;
    a.n_decays = n_decays;
    a.width = width;
    // Until fitted, a decay is "cancelled": a batch stopped early says so.
    a.status.assign(n_decays, static_cast<std::int32_t>(DecayStatus::cancelled));
    a.n_components.assign(n_decays, 0);
    a.iterations.assign(n_decays, 0);
    a.dof.assign(n_decays, 0);
    a.rates_at_bound.assign(n_decays, 0);
    for (auto* v : {&a.rates, &a.rates_err, &a.amplitudes, &a.amplitudes_err, &a.frequencies, &a.phases})
        v->assign(n_decays * width, kNaN);
    for (auto* v : {&a.offset, &a.offset_err, &a.chi2}) v->assign(n_decays, kNaN);
    return a;
}

void clear_row(std::size_t i, BatchArrays& a) {
    a.status[i] = static_cast<std::int32_t>(DecayStatus::cancelled);
    a.n_components[i] = a.iterations[i] = a.dof[i] = a.rates_at_bound[i] = 0;
    for (auto* v : {&a.rates, &a.rates_err, &a.amplitudes, &a.amplitudes_err, &a.frequencies, &a.phases})
        std::fill(v->begin() + static_cast<std::ptrdiff_t>(i * a.width),
                  v->begin() + static_cast<std::ptrdiff_t>((i + 1) * a.width), kNaN);
    for (auto* v : {&a.offset, &a.offset_err, &a.chi2}) (*v)[i] = kNaN;
}

std::size_t batch_width(const FitOptions& options) {
    return static_cast<std::size_t>(
        std::max(1, options.n_components > 0 ? options.n_components : options.max_components));
}

DecayStatus to_decay_status(FitStatus s) {
    switch (s) {
        case FitStatus::converged:
            return DecayStatus::ok;
        case FitStatus::max_iterations:
            return DecayStatus::not_converged;
        case FitStatus::degenerate:
            return DecayStatus::degenerate;
        case FitStatus::failed:
            return DecayStatus::failed;
        case FitStatus::invalid_input:
            return DecayStatus::invalid_data;
        case FitStatus::no_decay:
            return DecayStatus::no_decay;
    }
    return DecayStatus::failed;
}

DecayStatus screen_batch_decay(const BatchInput& in, std::size_t i) {
    const std::size_t n = in.basis->size();
    const FitOptions& o = in.options;
    // Parameters of the smallest model tried: the screening's yardstick.
    const int k_min = o.n_components > 0 ? o.n_components : 1;
    const int params = static_cast<int>(model_parameters(static_cast<std::size_t>(k_min), o.oscillations, o.offset));
    const bool counts = o.noise == NoiseModel::poisson;
    DecayStatus st = screen_decay(in.Y + i * n, n, counts, params);
    // All-zero least-squares data are fitted as fit fits them: the answer is
    // "no decay", not a shortage of counts.
    if (st == DecayStatus::too_few_counts && !counts && n >= static_cast<std::size_t>(params) + 1) st = DecayStatus::ok;
    return st;
}

DecayStatus write_fit_row(const FitResult& r, std::size_t i, BatchArrays& out) {
    const DecayStatus st = to_decay_status(r.status);
    out.status[i] = static_cast<std::int32_t>(st);
    out.iterations[i] = r.iterations;
    if (st == DecayStatus::failed || st == DecayStatus::invalid_data) return st;
    const std::size_t K = std::min<std::size_t>(out.width, static_cast<std::size_t>(std::max(0, r.n_components)));
    out.n_components[i] = static_cast<std::int32_t>(K);
    const std::size_t row = i * out.width;
    auto at = [](const std::vector<double>& v, std::size_t k) { return k < v.size() ? v[k] : kNaN; };
    for (std::size_t k = 0; k < K; ++k) {
        out.rates[row + k] = at(r.rates, k);
        out.rates_err[row + k] = at(r.rates_err, k);
        out.amplitudes[row + k] = at(r.amplitudes, k);
        out.amplitudes_err[row + k] = at(r.amplitudes_err, k);
        out.frequencies[row + k] = at(r.frequencies, k);
        out.phases[row + k] = at(r.phases, k);
    }
    out.offset[i] = r.offset;
    out.offset_err[i] = r.offset_err;
    out.chi2[i] = r.chi2;
    out.dof[i] = r.dof;
    out.rates_at_bound[i] = r.rates_at_bound;
    return st;
}

void fit_one_into(const BatchInput& in, std::size_t i, BatchArrays& out) {
    const DecayStatus st = screen_batch_decay(in, i);
    if (st != DecayStatus::ok) {
        out.status[i] = static_cast<std::int32_t>(st);
        return;
    }
    write_fit_row(fit_decay(*in.basis, in.Y + i * in.basis->size(), in.sigma, in.n_sigma, in.options), i, out);
}

BatchArrays fit_many_decays(const BatchInput& in, unsigned workers, detail::WorkControl* control) {
    BatchArrays out = allocate_batch(in.n_decays, batch_width(in.options));
    detail::WorkControl local;
    // Decays differ in cost (bad ones end at once, hard ones search longer):
    // workers take small chunks as they come free.
    detail::run_parallel(
        in.n_decays, workers, control != nullptr ? *control : local, [&](std::size_t i) { fit_one_into(in, i, out); },
        detail::OnError::cancel_all, detail::Schedule::balanced);
    return out;
}

BatchArrays fit_many_decays(const BatchInput& in, BatchStart start, unsigned workers, detail::WorkControl* control) {
    detail::WorkControl local;
    detail::WorkControl& ctl = control != nullptr ? *control : local;
    WarmPlan plan;
    bool warm = false;
    SharedStart shared;
    if (start != BatchStart::per_decay && shared_start_applies(in.options)) {
        shared = find_shared_start(in, workers);
        warm = make_warm_plan(in, shared, plan);
    }
    if (!warm) {
        // No shared start to go from (the route does not fit the options, or
        // the summed decays gave no finite rates): each decay's own search.
        return fit_many_decays(in, workers, control);
    }
    BatchArrays out = allocate_batch(in.n_decays, batch_width(in.options));
    out.start_rates = shared.rates;
    const bool fallback = start == BatchStart::automatic;
    detail::run_parallel(
        in.n_decays, workers, ctl,
        [&](std::size_t i) {
            const DecayStatus st = fit_warm_into(in, plan, i, out);
            // A decay the local search leaves short of "ok" gets the full search:
            // the answer the per-decay route gives, bit for bit.
            const bool fitted = st != DecayStatus::invalid_data && st != DecayStatus::too_few_counts;
            if (fallback && fitted && st != DecayStatus::ok) {
                clear_row(i, out);
                fit_one_into(in, i, out);
            }
        },
        detail::OnError::cancel_all, detail::Schedule::balanced);
    return out;
}

}  // namespace quorvane
