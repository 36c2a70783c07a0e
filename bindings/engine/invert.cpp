// quorvane._engine: the complex-plane inversion. F is called either once per
// abscissa (the shared scalar-callback path) or once per round on a complex128
// array of all abscissae; the sums in between run without the interpreter lock.
// The result is the core's InvertOutcome itself, bound, with its status enum.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/convert.hpp"
#include "bindings/common/python_function.hpp"
#include "bindings/engine/register.hpp"
#include "core/invert/invert.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using Complex = std::complex<double>;
using RealArray = Array;

std::string describe(Complex s) {
    return py::repr(py::cast(s)).cast<std::string>();
}

// A scalar F's result that is neither an exact float nor an exact complex:
// anything Python can read as a complex number (int, NumPy scalars, objects
// with __complex__ or __float__) is taken; anything else is the caller's
// mistake, named with the abscissa it happened at.
struct NumberOrTypeError {
    static Complex convert(py::object result, Complex s) {
        const Py_complex c = PyComplex_AsCComplex(result.ptr());
        if (c.real == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error("invert: F returned " + py::repr(result).cast<std::string>() +
                                 " at s = " + describe(s) + "; expected a real or complex number");
        }
        return {c.real, c.imag};
    }
};

// A vectorized F's result: an array of numbers of the abscissae's shape (or a
// scalar, which broadcasts), read as complex128.
std::vector<Complex> read_values(const py::object& result, const std::vector<Complex>& s) {
    const py::module_ np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(result);
    const char kind = arr.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') {
        throw py::type_error("invert: vectorized F returned " + py::repr(result).cast<std::string>().substr(0, 200) +
                             " (dtype " + py::str(arr.dtype()).cast<std::string>() + ") for the " +
                             std::to_string(s.size()) + " abscissae starting at s = " + describe(s.front()) +
                             "; expected an array of numbers");
    }
    const auto values = py::array_t<Complex, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!values) throw py::error_already_set();
    if (values.ndim() == 0) return std::vector<Complex>(s.size(), *values.data());
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != s.size()) {
        std::string shape = "(";
        for (py::ssize_t k = 0; k < values.ndim(); ++k) shape += std::to_string(values.shape(k)) + ",";
        shape += ")";
        throw py::value_error("invert: vectorized F returned shape " + shape + " for an array of shape (" +
                              std::to_string(s.size()) + ",); it must return one value per abscissa");
    }
    return std::vector<Complex>(values.data(), values.data() + values.size());
}

// Ctrl-C between values: F written in Python sees it at its next bytecode,
// but a builtin F (or a long native round) would not, so the handlers run here
// too, every few hundred values and at every round.
constexpr std::size_t kSignalStride = 256;

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

InvertOutcome run(Inversion& inv, const py::object& F, bool vectorized) {
    std::vector<Complex> values;
    if (vectorized) {
        while (!inv.done()) {
            check_signals();
            const std::vector<Complex>& s = inv.pending();
            py::array_t<Complex> arg(static_cast<py::ssize_t>(s.size()));
            std::copy(s.begin(), s.end(), arg.mutable_data());
            values = read_values(F(arg), s);
            py::gil_scoped_release release;
            inv.supply(values);
        }
    } else {
        PythonScalarFunction<Complex, NumberOrTypeError> fn(F);
        while (!inv.done()) {
            const std::vector<Complex>& s = inv.pending();
            values.clear();
            values.reserve(s.size());
            for (std::size_t k = 0; k < s.size(); ++k) {
                if (k % kSignalStride == 0) check_signals();
                values.push_back(fn(s[k]));
            }
            py::gil_scoped_release release;
            inv.supply(values);
        }
    }
    return inv.outcome();
}

}  // namespace

void register_invert(py::module_& m) {
    py::enum_<InvertStatus>(m, "InvertStatus", "Why an inverted value is what it is (see quorvane.invert).")
        .value("converged", InvertStatus::converged)
        .value("not_converged", InvertStatus::not_converged)
        .value("nonfinite", InvertStatus::nonfinite)
        .value("breakdown", InvertStatus::breakdown)
        .value("unreliable", InvertStatus::unreliable)
        .value("overflow", InvertStatus::overflow)
        .value("singularity", InvertStatus::singularity);
    py::enum_<InvertMethod>(m, "InvertMethod", "The complex-plane methods of the inversion.")
        .value("auto", InvertMethod::automatic)
        .value("dehoog", InvertMethod::dehoog)
        .value("talbot", InvertMethod::talbot);
    py::class_<InvertOutcome>(m, "InvertOutcome", "The verified inversion at every t (internal; see quorvane.invert).")
        .def_property_readonly("f", [](const InvertOutcome& o) { return to_array(o.f); })
        .def_property_readonly("error", [](const InvertOutcome& o) { return to_array(o.error); })
        .def_property_readonly("status",
                               [](const InvertOutcome& o) {
                                   py::array_t<std::int8_t> codes(static_cast<py::ssize_t>(o.status.size()));
                                   std::transform(o.status.begin(), o.status.end(), codes.mutable_data(),
                                                  [](InvertStatus s) { return static_cast<std::int8_t>(s); });
                                   return codes;
                               })
        .def_property_readonly("order", [](const InvertOutcome& o) { return to_array(o.order); })
        .def_property_readonly("imaginary_part", [](const InvertOutcome& o) { return to_array(o.imaginary_part); })
        .def_readonly("calls", &InvertOutcome::calls)
        .def_readonly("check_calls", &InvertOutcome::check_calls)
        .def_readonly("singularity", &InvertOutcome::singularity);
    m.def(
        "invert",
        [](const py::object& F, const RealArray& t, InvertMethod method, double tol, double abscissa, bool vectorized,
           bool verify, double check_period_factor, double check_alias_exponent, double check_share_ratio,
           double check_tol_factor, double share_ratio, int check_period_multiple) {
            InvertOptions options;
            options.method = method;
            options.tol = tol;
            options.abscissa = abscissa;
            options.verify = verify;
            options.check_period_factor = check_period_factor;
            options.check_alias_exponent = check_alias_exponent;
            options.check_share_ratio = check_share_ratio;
            options.check_tol_factor = check_tol_factor;
            options.share_ratio = share_ratio;
            options.check_period_multiple = check_period_multiple;
            Inversion inv(std::vector<double>(t.data(), t.data() + t.size()), options);
            return run(inv, F, vectorized);
        },
        py::arg("F"), py::arg("t"), py::arg("method"), py::arg("tol"), py::arg("abscissa"), py::arg("vectorized"),
        py::arg("verify") = true, py::arg("check_period_factor") = InvertOptions{}.check_period_factor,
        py::arg("check_alias_exponent") = InvertOptions{}.check_alias_exponent,
        py::arg("check_share_ratio") = InvertOptions{}.check_share_ratio,
        py::arg("check_tol_factor") = InvertOptions{}.check_tol_factor,
        py::arg("share_ratio") = InvertOptions{}.share_ratio,
        py::arg("check_period_multiple") = InvertOptions{}.check_period_multiple,
        "The verified inversion at every t (1-D); an InvertOutcome.");
}

}  // namespace quorvane::bindings
