// quorvane._engine: the forward transforms, the real-axis inverse and the
// decompositions behind the public package. Each calls the very core function
// the contract module calls, with the same arithmetic, so that the package's
// results are the contract's bits; what is added is that a call stops on
// Ctrl-C (interruptible.hpp) and that the quadrature reports pieces that never
// met their tolerance, for the package to warn about.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <vector>

#include "bindings/common/python_function.hpp"
#include "bindings/engine/interruptible.hpp"
#include "bindings/engine/register.hpp"
#include "core/contract/decompose/decompose.hpp"
#include "core/contract/decompose/deflate.hpp"
#include "core/contract/records.hpp"
#include "core/contract/transform/discrete.hpp"
#include "core/contract/transform/quadrature.hpp"
#include "core/contract/transform/stehfest.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using Complex = std::complex<double>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<Complex, py::array::c_style | py::array::forcecast>;

template <class T, class A>
std::vector<T> to_vector(const A& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

TransformConfig transform_config(double tol, double rel_tol, int max_levels, double t_max) {
    TransformConfig cfg;
    cfg.tol = tol;
    cfg.rel_tol = rel_tol;
    cfg.max_levels = max_levels;
    cfg.t_max = t_max;
    return cfg;
}

}  // namespace

void register_transform(py::module_& m) {
    py::class_<QuadratureReport>(m, "QuadratureReport",
                                 "What one forward transform spent, and the pieces that missed their tolerance.")
        .def_readonly("evaluations", &QuadratureReport::evaluations, "Calls of the integrand.")
        .def_readonly("pieces", &QuadratureReport::pieces, "Pieces summed into the result.")
        .def_readonly("unconverged", &QuadratureReport::unconverged,
                      "Pieces accepted at max_levels without meeting the tolerance.")
        .def_readonly("unconverged_error", &QuadratureReport::unconverged_error,
                      "Sum of |K - G| over the unconverged pieces.")
        .def_readonly("worst_error", &QuadratureReport::worst_error, "|K - G| of the worst unconverged piece.")
        .def_readonly("worst_a", &QuadratureReport::worst_a, "Left end of the worst unconverged piece (NaN if none).")
        .def_readonly("worst_b", &QuadratureReport::worst_b, "Right end of the worst unconverged piece (NaN if none).");

    m.def(
        "forward",
        [](const py::object& f, const ComplexArray& s_vals, double tol, double rel_tol, int max_levels, double t_max) {
            // One value of s or many, in order, on this thread: every evaluation
            // calls back into Python. The same as the contract's forward per s.
            const std::vector<Complex> s = to_vector<Complex>(s_vals);
            const TransformConfig cfg = transform_config(tol, rel_tol, max_levels, t_max);
            PythonScalarFunction<double> py_fn(f);
            const RealFunction fn = interruptible_callable(py_fn);
            std::vector<Complex> values;
            std::vector<QuadratureReport> reports(s.size());
            values.reserve(s.size());
            for (std::size_t i = 0; i < s.size(); ++i) values.push_back(forward(fn, s[i], cfg, reports[i]));
            return py::make_tuple(values, reports);
        },
        py::arg("f"), py::arg("s_vals"), py::arg("tol"), py::arg("rel_tol"), py::arg("max_levels"), py::arg("t_max"),
        "F(s) of a callable at every s (internal; see quorvane.forward): (values, reports).");

    m.def(
        "forward_discrete",
        [](const RealArray& t, const RealArray& f, const ComplexArray& s_vals, double tol, double rel_tol,
           int max_levels, double t_max) {
            const std::vector<double> tv = to_vector<double>(t), fv = to_vector<double>(f);
            const std::vector<Complex> s = to_vector<Complex>(s_vals);
            const TransformConfig cfg = transform_config(tol, rel_tol, max_levels, t_max);
            std::vector<Complex> values;
            std::vector<QuadratureReport> reports;
            run_interruptible([&] { values = forward_discrete(tv, fv, s, cfg, reports); });
            return py::make_tuple(values, reports);
        },
        py::arg("t"), py::arg("f"), py::arg("s_vals"), py::arg("tol"), py::arg("rel_tol"), py::arg("max_levels"),
        py::arg("t_max"), "Transform of sampled data (internal; see quorvane.forward_discrete): (values, reports).");

    m.def(
        "inverse_weeks",
        [](const py::object& F, const RealArray& t_eval, int N) {
            PythonScalarFunction<Complex> py_fn(F);
            return gaver_stehfest(interruptible_callable(py_fn), to_vector<double>(t_eval), N);
        },
        py::arg("F"), py::arg("t_eval"), py::arg("N"),
        "Gaver-Stehfest inverse (internal; see quorvane.inverse_weeks).");

    m.def("stehfest_terms", &stehfest_terms, py::arg("N"),
          "The terms the Gaver-Stehfest sum uses for a requested N (internal; the check of quorvane.inverse_weeks "
          "asks for four fewer).");

    m.def(
        "decompose",
        [](const RealArray& t, const RealArray& f, const DecomposeConfig& cfg) {
            const std::vector<double> tv = to_vector<double>(t), fv = to_vector<double>(f);
            std::vector<ExponentialComponent> out;
            run_interruptible([&] { out = decompose(tv, fv, cfg); });
            return out;
        },
        py::arg("t"), py::arg("f"), py::arg("cfg"), "Wavelet-ridge decomposition (internal; see quorvane.decompose).");

    m.def(
        "decompose_deflate",
        [](const RealArray& t, const RealArray& f, int max_components, double energy_tol, bool use_aic) {
            const std::vector<double> tv = to_vector<double>(t), fv = to_vector<double>(f);
            std::vector<ExponentialComponent> out;
            run_interruptible([&] { out = decompose_deflate(tv, fv, max_components, energy_tol, use_aic); });
            return out;
        },
        py::arg("t"), py::arg("f"), py::arg("max_components"), py::arg("energy_tol"), py::arg("use_aic"),
        "Decomposition by deflation (internal; see quorvane.decompose_deflate).");
}

}  // namespace quorvane::bindings
