// quorvane._engine: fit_many (per-decay fits on worker threads), global
// analysis with shared rates, the response's shift search and the
// response-convolved exponential. Results are bound records (BatchArrays,
// GlobalResult) whose arrays are fresh NumPy copies, with the per-decay
// DecayStatus codes. The native work runs on helper threads with the
// interpreter lock released (interruptible.hpp): Ctrl-C sets the batch's
// cancel flag, joins the workers and raises, and progress is reported
// between waits.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/engine/interruptible.hpp"
#include "bindings/engine/register.hpp"
#include "core/batch/fit_many.hpp"
#include "core/batch/global.hpp"
#include "core/batch/status.hpp"
#include "core/batch/warm_start.hpp"
#include "core/detail/thread_pool.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/fit.hpp"
#include "core/fit/response.hpp"
#include "core/fit/response_basis.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

// The helper thread and the signal watch are run_interruptible's; the tick
// reports the items finished since the last one.
template <class Body>
void run_with_signals(detail::WorkControl& control, const py::object& progress, Body body) {
    std::size_t reported = 0;
    run_interruptible(control.cancel, std::move(body), [&] {
        if (progress.is_none()) return;
        const std::size_t now = control.done.load();
        if (now > reported) {
            progress(now - reported);
            reported = now;
        }
    });
}

// The shapes the native code reads (see require_size): Y is decays × len(t),
// sigma has 0, 1 or len(t) values, the response len(t).
void require_shapes(const char* func, const Array& t, const Array& Y, const std::optional<Array>& sigma,
                    const std::optional<Array>& irf) {
    if (Y.ndim() != 2) throw std::invalid_argument(std::string(func) + ": Y must be 2-D (decays, samples)");
    require_size(func, "each row of Y", Y.shape(1), t.size());
    if (sigma && sigma->size() > 1) require_size(func, "sigma", sigma->size(), t.size());
    if (irf) require_size(func, "irf", irf->size(), t.size());
}

std::unique_ptr<Basis> make_basis(const Array& t, const std::optional<Array>& irf, double bin_width, double shift,
                                  double period) {
    const auto n = static_cast<std::size_t>(t.size());
    if (!irf) return std::make_unique<ExponentialBasis>(t.data(), n);
    return std::make_unique<ResponseBasis>(t.data(), n,
                                           prepare_response({to_vector(*irf), bin_width, shift, period}, n));
}

BatchArrays fit_many_py(const Array& t, const Array& Y, const std::optional<Array>& sigma, const FitOptions& options,
                        const std::optional<Array>& irf, double bin_width, double irf_shift, double period,
                        BatchStart start, unsigned workers, const py::object& progress) {
    require_shapes("fit_many", t, Y, sigma, irf);
    const std::size_t nd = static_cast<std::size_t>(Y.shape(0));
    const std::vector<double> sig = to_vector(sigma);
    const std::unique_ptr<Basis> basis = make_basis(t, irf, bin_width, irf_shift, period);
    BatchInput in;
    in.basis = basis.get();
    in.Y = Y.data();
    in.n_decays = nd;
    in.sigma = sig.empty() ? nullptr : sig.data();
    in.n_sigma = sig.size();
    in.options = options;
    BatchArrays out;
    detail::WorkControl control;
    run_with_signals(control, progress, [&] { out = fit_many_decays(in, start, workers, &control); });
    return out;
}

GlobalOptions global_options(const FitOptions& options, const std::optional<Array>& start_rates, unsigned workers) {
    GlobalOptions o;
    o.n_components = options.n_components;
    o.counts = options.noise == NoiseModel::poisson;
    o.offset = options.offset;
    o.rate_low = options.rate_low;
    o.rate_high = options.rate_high;
    o.start_rates = to_vector(start_rates);
    o.workers = workers;
    return o;
}

GlobalResult fit_global_py(const Array& t, const Array& Y, const std::optional<Array>& sigma, const FitOptions& options,
                           const std::optional<Array>& start_rates, const std::optional<Array>& irf, double bin_width,
                           double irf_shift, double period, unsigned workers, const py::object& progress) {
    require_shapes("fit_global", t, Y, sigma, irf);
    const std::size_t nd = static_cast<std::size_t>(Y.shape(0));
    const std::vector<double> sig = to_vector(sigma);
    const std::unique_ptr<Basis> basis = make_basis(t, irf, bin_width, irf_shift, period);
    const GlobalOptions o = global_options(options, start_rates, workers);
    GlobalResult r;
    detail::WorkControl control;
    run_with_signals(control, progress, [&] {
        r = fit_global(*basis, Y.data(), nd, sig.empty() ? nullptr : sig.data(), sig.size(), o, &control);
    });
    return r;
}

double estimate_shift_py(const Array& t, const Array& y, const std::optional<Array>& sigma, const FitOptions& options,
                         const Array& irf, double bin_width, double period) {
    const auto n = static_cast<std::size_t>(t.size());
    require_size("estimate_shift", "y", y.size(), t.size());
    if (sigma && sigma->size() > 1) require_size("estimate_shift", "sigma", sigma->size(), t.size());
    require_size("estimate_shift", "irf", irf.size(), t.size());
    const std::vector<double> sig = to_vector(sigma);
    const InstrumentResponse response{to_vector(irf), bin_width, 0.0, period};
    const GlobalOptions o = global_options(options, std::nullopt, 1);
    double shift = 0.0;
    run_interruptible([&] {
        shift =
            estimate_response_shift(t.data(), n, y.data(), sig.empty() ? nullptr : sig.data(), sig.size(), response, o);
    });
    return shift;
}

py::array_t<double> convolved_exponential_py(const Array& irf, double bin_width, double shift, double period,
                                             double rate) {
    const std::size_t n = static_cast<std::size_t>(irf.size());
    const PreparedResponse p = prepare_response({to_vector(irf), bin_width, shift, period}, n);
    std::vector<double> out(n);
    convolved_exponential(p, rate, out.data(), nullptr, n);
    return to_array(out);
}

// Per-decay arrays of a BatchArrays: one row per decay, `width` columns.
template <class T, std::vector<T> BatchArrays::* Member>
py::array_t<T> rows_of(const BatchArrays& a) {
    return to_array(a.*Member);
}
template <std::vector<double> BatchArrays::* Member>
py::array_t<double> matrix_of(const BatchArrays& a) {
    return to_array(a.*Member, a.n_decays, a.width);
}
template <std::vector<double> GlobalResult::* Member>
py::array_t<double> global_of(const GlobalResult& r) {
    return to_array(r.*Member);
}
template <std::vector<double> GlobalResult::* Member>
py::array_t<double> global_matrix_of(const GlobalResult& r) {
    return to_array(r.*Member, r.decay_status.size(), r.rates.size());
}

void register_types(py::module_& m) {
    py::enum_<DecayStatus>(m, "DecayStatus", "Per-decay outcome of a batch fit (stable integer codes).")
        .value("ok", DecayStatus::ok)
        .value("not_converged", DecayStatus::not_converged)
        .value("degenerate", DecayStatus::degenerate)
        .value("failed", DecayStatus::failed)
        .value("invalid_data", DecayStatus::invalid_data)
        .value("too_few_counts", DecayStatus::too_few_counts)
        .value("cancelled", DecayStatus::cancelled)
        .value("no_decay", DecayStatus::no_decay);

    py::enum_<BatchStart>(m, "BatchStart", "Where each decay of a batch starts its search.")
        .value("per_decay", BatchStart::per_decay)
        .value("global_", BatchStart::global)
        .value("automatic", BatchStart::automatic);

    py::class_<BatchArrays>(m, "BatchArrays", "Per-decay fits of a batch: a row per decay, a column per component.")
        .def_readonly("n_decays", &BatchArrays::n_decays)
        .def_readonly("width", &BatchArrays::width)
        .def_property_readonly("status", &rows_of<std::int32_t, &BatchArrays::status>)
        .def_property_readonly("n_components", &rows_of<std::int32_t, &BatchArrays::n_components>)
        .def_property_readonly("iterations", &rows_of<std::int32_t, &BatchArrays::iterations>)
        .def_property_readonly("dof", &rows_of<std::int32_t, &BatchArrays::dof>)
        .def_property_readonly("rates_at_bound", &rows_of<std::int32_t, &BatchArrays::rates_at_bound>)
        .def_property_readonly("rates", &matrix_of<&BatchArrays::rates>)
        .def_property_readonly("rates_err", &matrix_of<&BatchArrays::rates_err>)
        .def_property_readonly("amplitudes", &matrix_of<&BatchArrays::amplitudes>)
        .def_property_readonly("amplitudes_err", &matrix_of<&BatchArrays::amplitudes_err>)
        .def_property_readonly("frequencies", &matrix_of<&BatchArrays::frequencies>)
        .def_property_readonly("phases", &matrix_of<&BatchArrays::phases>)
        .def_property_readonly("offset", &rows_of<double, &BatchArrays::offset>)
        .def_property_readonly("offset_err", &rows_of<double, &BatchArrays::offset_err>)
        .def_property_readonly("chi2", &rows_of<double, &BatchArrays::chi2>)
        .def_property_readonly("start_rates", [](const BatchArrays& a) { return to_array(a.start_rates); });

    py::class_<GlobalResult>(m, "GlobalResult", "A global fit: shared rates, per-decay amplitudes and statistics.")
        .def_readonly("status", &GlobalResult::status)
        .def_readonly("message", &GlobalResult::message)
        .def_readonly("iterations", &GlobalResult::iterations)
        .def_readonly("evaluations", &GlobalResult::evaluations)
        .def_property_readonly("rates", &global_of<&GlobalResult::rates>)
        .def_property_readonly("rates_err", &global_of<&GlobalResult::rates_err>)
        .def_property_readonly(
            "rate_covariance",
            [](const GlobalResult& r) { return to_array(r.rate_covariance, r.rates.size(), r.rates.size()); })
        .def_readonly("objective", &GlobalResult::objective)
        .def_property_readonly("decay_status",
                               [](const GlobalResult& r) {
                                   std::vector<std::int32_t> codes(r.decay_status.size());
                                   for (std::size_t d = 0; d < codes.size(); ++d)
                                       codes[d] = static_cast<std::int32_t>(r.decay_status[d]);
                                   return to_array(codes);
                               })
        .def_property_readonly("amplitudes", &global_matrix_of<&GlobalResult::amplitudes>)
        .def_property_readonly("amplitudes_err", &global_matrix_of<&GlobalResult::amplitudes_err>)
        .def_property_readonly("offset", &global_of<&GlobalResult::offset>)
        .def_property_readonly("offset_err", &global_of<&GlobalResult::offset_err>)
        .def_property_readonly("chi2", &global_of<&GlobalResult::chi2>)
        .def_property_readonly("deviance", &global_of<&GlobalResult::deviance>)
        .def_readonly("decay_dof", &GlobalResult::decay_dof)
        .def_readonly("rates_at_bound", &GlobalResult::rates_at_bound);
}

}  // namespace

void register_batch(py::module_& m) {
    register_types(m);
    m.def("fit_many", &fit_many_py, py::arg("t"), py::arg("Y"), py::arg("sigma"), py::arg("options"), py::arg("irf"),
          py::arg("bin_width"), py::arg("irf_shift"), py::arg("period"), py::arg("start"), py::arg("workers"),
          py::arg("progress"), "Per-decay fits of the rows of Y on worker threads (internal; see quorvane.fit_many).");
    m.def("fit_global", &fit_global_py, py::arg("t"), py::arg("Y"), py::arg("sigma"), py::arg("options"),
          py::arg("start_rates"), py::arg("irf"), py::arg("bin_width"), py::arg("irf_shift"), py::arg("period"),
          py::arg("workers"), py::arg("progress"),
          "Global fit with rates shared by the rows of Y (internal; see quorvane.fit_many).");
    m.def("estimate_shift", &estimate_shift_py, py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"),
          py::arg("irf"), py::arg("bin_width"), py::arg("period"),
          "The response delay that fits y best (internal; see irf_shift='fit').");
    m.def("shared_start_applies", &shared_start_applies, py::arg("options"),
          "Whether fit_many's shared start covers these options (internal; see start='global').");
    m.def("convolved_exponential", &convolved_exponential_py, py::arg("irf"), py::arg("bin_width"), py::arg("shift"),
          py::arg("period"), py::arg("rate"),
          "e^{-rate t} convolved with a binned response, averaged over each bin (internal).");
}

}  // namespace quorvane::bindings
