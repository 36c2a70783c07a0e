// quorvane._engine, the single-curve fitting engine: the model options
// (FitOptions with its NoiseModel and FitCriterion enums, built once by
// quorvane._options), the result record FitResult with its FitStatus, the
// engine's limits, and fit itself, run without the interpreter lock and
// stopping on Ctrl-C (interruptible.hpp). The result's arrays are fresh NumPy
// copies (the per-sample ones views of the result); quorvane.fitting shapes
// them into the public FitResult.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/engine/interruptible.hpp"
#include "bindings/engine/register.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/fit.hpp"
#include "core/fit/limits.hpp"
#include "core/fit/response.hpp"
#include "core/fit/response_basis.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

// A vector member of FitResult as a read-only NumPy property.
template <std::vector<double> FitResult::* Member>
py::array_t<double> array_of(const FitResult& r) {
    return to_array(r.*Member);
}

// A per-sample member as a read-only view of the result's own storage: on a
// long decay a copy would double what the result holds. The view keeps the
// result alive.
template <std::vector<double> FitResult::* Member>
py::array_t<double> view_of(const py::object& self) {
    const FitResult& r = self.cast<const FitResult&>();
    const std::vector<double>& v = r.*Member;
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()), v.data(), self);
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

void register_types(py::module_& m) {
    py::enum_<NoiseModel>(m, "NoiseModel", "Noise model of a fit: least squares, or the Poisson likelihood.")
        .value("gaussian", NoiseModel::gaussian)
        .value("poisson", NoiseModel::poisson);
    py::enum_<FitCriterion>(m, "FitCriterion", "Order selection: BIC or the corrected AIC.")
        .value("bic", FitCriterion::bic)
        .value("aicc", FitCriterion::aicc);
    py::enum_<FitStatus>(m, "FitStatus", "Why a fit stopped.")
        .value("converged", FitStatus::converged)
        .value("max_iterations", FitStatus::max_iterations)
        .value("degenerate", FitStatus::degenerate)
        .value("failed", FitStatus::failed)
        .value("invalid_input", FitStatus::invalid_input)
        .value("no_decay", FitStatus::no_decay)
        .def_property_readonly(
            "text", [](FitStatus s) { return std::string(to_string(s)); },
            "The status as FitResult.status names it (e.g. \"no decay\").");

    py::class_<FitOptions>(m, "FitOptions", "The model and search options of a fit (core FitOptions).")
        .def(py::init<>())
        .def_readwrite("n_components", &FitOptions::n_components)
        .def_readwrite("max_components", &FitOptions::max_components)
        .def_readwrite("noise", &FitOptions::noise)
        .def_readwrite("criterion", &FitOptions::criterion)
        .def_readwrite("offset", &FitOptions::offset)
        .def_readwrite("oscillations", &FitOptions::oscillations)
        .def_readwrite("rate_low", &FitOptions::rate_low)
        .def_readwrite("rate_high", &FitOptions::rate_high)
        .def_readwrite("max_iterations", &FitOptions::max_iterations)
        .def_readwrite("tolerance", &FitOptions::tolerance)
        // Constraints: rates held fixed, one rate box per free component,
        // starting rates, amplitudes >= 0 (see FitOptions).
        .def_readwrite("fixed_rates", &FitOptions::fixed_rates)
        .def_readwrite("component_rate_low", &FitOptions::component_rate_low)
        .def_readwrite("component_rate_high", &FitOptions::component_rate_high)
        .def_readwrite("start_rates", &FitOptions::start_rates)
        .def_readwrite("nonnegative", &FitOptions::nonnegative)
        .def_readwrite("workers", &FitOptions::workers);

    py::class_<FitScore>(m, "FitScore", "The criterion's value for one K that was tried.")
        .def_readonly("n_components", &FitScore::n_components)
        .def_readonly("score", &FitScore::score)
        .def_readonly("objective", &FitScore::objective)
        .def_readonly("degenerate", &FitScore::degenerate);

    py::class_<FitResult>(m, "FitResult", "The engine's result of one fit (core FitResult).")
        .def_readonly("status", &FitResult::status)
        .def_readonly("message", &FitResult::message)
        .def_readonly("iterations", &FitResult::iterations)
        .def_readonly("evaluations", &FitResult::evaluations)
        .def_readonly("n_components", &FitResult::n_components)
        .def_property_readonly("rates", &array_of<&FitResult::rates>)
        .def_property_readonly("rates_err", &array_of<&FitResult::rates_err>)
        .def_property_readonly("amplitudes", &array_of<&FitResult::amplitudes>)
        .def_property_readonly("amplitudes_err", &array_of<&FitResult::amplitudes_err>)
        .def_property_readonly("amplitudes_first", &array_of<&FitResult::amplitudes_first>)
        .def_property_readonly("amplitudes_first_err", &array_of<&FitResult::amplitudes_first_err>)
        .def_readonly("t_first", &FitResult::t_first)
        .def_property_readonly("frequencies", &array_of<&FitResult::frequencies>)
        .def_property_readonly("frequencies_err", &array_of<&FitResult::frequencies_err>)
        .def_property_readonly("phases", &array_of<&FitResult::phases>)
        .def_property_readonly("phases_err", &array_of<&FitResult::phases_err>)
        .def_readonly("offset", &FitResult::offset)
        .def_readonly("offset_err", &FitResult::offset_err)
        .def_readonly("parameter_names", &FitResult::parameter_names)
        .def_property_readonly("covariance",
                               [](const FitResult& r) {
                                   const std::size_t q = r.parameter_names.size();
                                   return to_array(r.covariance, q, q);
                               })
        .def_readonly("rss", &FitResult::rss)
        .def_readonly("chi2", &FitResult::chi2)
        .def_readonly("deviance", &FitResult::deviance)
        .def_readonly("dof", &FitResult::dof)
        .def_readonly("sigma_known", &FitResult::sigma_known)
        .def_readonly("rate_low", &FitResult::rate_low)
        .def_readonly("rate_high", &FitResult::rate_high)
        .def_readonly("scores", &FitResult::scores)
        .def_property_readonly("residuals", &view_of<&FitResult::residuals>)
        .def_property_readonly("fitted", &view_of<&FitResult::fitted>)
        .def_readonly("warnings", &FitResult::warnings);
}

}  // namespace

void register_fit(py::module_& m) {
    // The engines' limits, which the Python layer checks against (core/fit/limits.hpp).
    m.attr("MAX_COMPONENTS") = kMaxComponents;
    m.attr("MAX_WORKERS") = kMaxWorkers;
    m.def(
        "min_samples",
        [](int n_components, bool oscillations, bool offset) {
            return min_samples(static_cast<std::size_t>(n_components), oscillations, offset);
        },
        py::arg("n_components"), py::arg("oscillations"), py::arg("offset"),
        "The fewest samples a model of n_components components is fitted to (parameters + 1).");
    register_types(m);
    m.def(
        "fit",
        [](const Array& t, const Array& y, const std::optional<Array>& sigma, const FitOptions& options,
           const std::optional<Array>& irf, double bin_width, double irf_shift, double period) {
            const auto n = static_cast<std::size_t>(t.size());
            require_size("fit", "y", y.size(), t.size());
            if (sigma && sigma->size() > 1) require_size("fit", "sigma", sigma->size(), t.size());
            if (irf) require_size("fit", "irf", irf->size(), t.size());
            const std::vector<double> s = to_vector(sigma);
            FitResult r;
            if (irf) {
                // The same basis and engine call as fit_many makes per decay, so
                // a decay fitted alone and inside a batch gives the same bits.
                const InstrumentResponse resp{to_vector(*irf), bin_width, irf_shift, period};
                run_interruptible([&] {
                    const ResponseBasis basis(t.data(), n, prepare_response(resp, n));
                    r = fit_decay(basis, y.data(), s.data(), s.size(), options, false);
                });
            } else {
                run_interruptible([&] { r = fit_decay(t.data(), y.data(), s.data(), n, s.size(), options); });
            }
            return r;
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("irf") = py::none(),
        py::arg("bin_width") = 1.0, py::arg("irf_shift") = 0.0, py::arg("period") = 0.0,
        "Fit a sum of exponentials to one decay (internal; use quorvane.fit).");
}

}  // namespace quorvane::bindings
