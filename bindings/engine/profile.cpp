// quorvane._engine, profile intervals: the problem record (a fit and its
// optimum), what to profile, and the intervals with what they cost. The loop
// runs without the interpreter lock and stops on Ctrl-C (interruptible.hpp);
// the fits from scratch it needs use the same basis and engine call as fit,
// so a rate held there is exactly fit(..., fixed_rates=[θ]).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/engine/interruptible.hpp"
#include "bindings/engine/register.hpp"
#include "core/fit/basis.hpp"
#include "core/fit/fit.hpp"
#include "core/fit/profile.hpp"
#include "core/fit/response.hpp"
#include "core/fit/response_basis.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

// Runs body(scratch) without the interpreter lock, scratch being the fit from
// scratch of the problem's data with the same basis and engine call as fit.
template <class Body>
void with_scratch(const ProfileProblem& problem, const std::optional<Array>& irf, double bin_width, double irf_shift,
                  double period, Body body) {
    const std::size_t n = problem.t.size();
    if (irf) require_size("profile", "irf", irf->size(), static_cast<py::ssize_t>(n));
    const std::vector<double> h = to_vector(irf);
    const bool response = irf.has_value();
    run_interruptible([&] {
        const double* s = problem.sigma.empty() ? nullptr : problem.sigma.data();
        std::unique_ptr<Basis> basis;
        if (response) {
            const InstrumentResponse resp{h, bin_width, irf_shift, period};
            basis = std::make_unique<ResponseBasis>(problem.t.data(), n, prepare_response(resp, n));
        } else {
            basis = std::make_unique<ExponentialBasis>(problem.t.data(), n);
        }
        body(ScratchFit(
            [&](const FitOptions& o) { return fit_decay(*basis, problem.y.data(), s, problem.sigma.size(), o); }));
    });
}

}  // namespace

void register_profile(py::module_& m) {
    py::enum_<ProfileParameter>(m, "ProfileParameter", "The kind of parameter a profile holds.")
        .value("rate", ProfileParameter::rate)
        .value("amplitude", ProfileParameter::amplitude)
        .value("offset", ProfileParameter::offset);

    py::class_<ProfileProblem>(m, "ProfileProblem", "A fit and its optimum, as profiled (core ProfileProblem).")
        .def(py::init<>())
        .def_readwrite("t", &ProfileProblem::t)
        .def_readwrite("y", &ProfileProblem::y)
        .def_readwrite("sigma", &ProfileProblem::sigma)
        .def_readwrite("options", &ProfileProblem::options)
        .def_readwrite("rates", &ProfileProblem::rates)
        .def_readwrite("amplitudes", &ProfileProblem::amplitudes)
        .def_readwrite("amplitudes_first", &ProfileProblem::amplitudes_first)
        .def_readwrite("offset", &ProfileProblem::offset)
        .def_readwrite("objective", &ProfileProblem::objective)
        .def_readwrite("cutoff", &ProfileProblem::cutoff)
        .def_readwrite("scratch_only", &ProfileProblem::scratch_only);

    py::class_<ProfileRequest>(m, "ProfileRequest", "One parameter to profile, and the first step outward.")
        .def(py::init([](ProfileParameter parameter, int component, double step) {
                 return ProfileRequest{parameter, component, step};
             }),
             py::arg("parameter"), py::arg("component"), py::arg("step"))
        .def_readonly("parameter", &ProfileRequest::parameter)
        .def_readonly("component", &ProfileRequest::component)
        .def_readonly("step", &ProfileRequest::step);

    py::class_<ProfileInterval>(m, "ProfileInterval", "One profile interval and what it cost.")
        .def_readonly("lower", &ProfileInterval::lower)
        .def_readonly("upper", &ProfileInterval::upper)
        .def_readonly("points", &ProfileInterval::points)
        .def_readonly("scratch_fits", &ProfileInterval::scratch_fits)
        .def_readonly("rescued", &ProfileInterval::rescued);

    py::class_<ProfileResult>(m, "ProfileResult", "The intervals of one call, in the order requested.")
        .def_readonly("intervals", &ProfileResult::intervals)
        .def_readonly("message", &ProfileResult::message);

    m.def(
        "profile",
        [](const ProfileProblem& problem, const std::vector<ProfileRequest>& requests, const std::optional<Array>& irf,
           double bin_width, double irf_shift, double period) {
            ProfileResult r;
            with_scratch(problem, irf, bin_width, irf_shift, period,
                         [&](const ScratchFit& scratch) { r = profile_intervals(problem, requests, scratch); });
            return r;
        },
        py::arg("problem"), py::arg("requests"), py::arg("irf") = py::none(), py::arg("bin_width") = 1.0,
        py::arg("irf_shift") = 0.0, py::arg("period") = 0.0,
        "Profile intervals of a fit (internal; use FitResult.conf_int).");
    m.def(
        "profile_values",
        [](const ProfileProblem& problem, const ProfileRequest& request, const std::vector<double>& at,
           const std::optional<Array>& irf, double bin_width, double irf_shift, double period) {
            std::vector<double> v;
            with_scratch(problem, irf, bin_width, irf_shift, period,
                         [&](const ScratchFit& scratch) { v = profile_values(problem, request, at, scratch); });
            return to_array(v);
        },
        py::arg("problem"), py::arg("request"), py::arg("at"), py::arg("irf") = py::none(), py::arg("bin_width") = 1.0,
        py::arg("irf_shift") = 0.0, py::arg("period") = 0.0,
        "The profile's objective at the given values of one parameter, warm-started as the intervals are "
        "(internal).");
}

}  // namespace quorvane::bindings
