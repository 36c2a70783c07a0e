// quorvane._engine: the complex-plane inversions. F is called either once per
// abscissa (the shared scalar-callback path) or once per round on a complex128
// array of all abscissae; the sums in between run without the interpreter lock.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/common/python_function.hpp"
#include "bindings/engine/register.hpp"
#include "core/invert/invert.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using Complex = std::complex<double>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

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

template <class Inversion>
py::dict run(Inversion& inv, const py::object& F, bool vectorized) {
    std::vector<Complex> values;
    if (vectorized) {
        while (!inv.done()) {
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
            for (const Complex& x : s) values.push_back(fn(x));
            py::gil_scoped_release release;
            inv.supply(values);
        }
    }
    const InvertOutcome& out = inv.outcome();
    py::array_t<std::int8_t> status(static_cast<py::ssize_t>(out.status.size()));
    std::transform(out.status.begin(), out.status.end(), status.mutable_data(),
                   [](InvertStatus st) { return static_cast<std::int8_t>(st); });
    py::dict d;
    d["f"] = py::array_t<double>(static_cast<py::ssize_t>(out.f.size()), out.f.data());
    d["error"] = py::array_t<double>(static_cast<py::ssize_t>(out.error.size()), out.error.data());
    d["status"] = status;
    d["order"] = py::array_t<int>(static_cast<py::ssize_t>(out.order.size()), out.order.data());
    d["imaginary_part"] =
        py::array_t<double>(static_cast<py::ssize_t>(out.imaginary_part.size()), out.imaginary_part.data());
    d["calls"] = out.calls;
    return d;
}

std::vector<double> to_vector(const RealArray& a) {
    return std::vector<double>(a.data(), a.data() + a.size());
}

}  // namespace

void register_invert(py::module_& m) {
    m.def(
        "invert_dehoog",
        [](const py::object& F, const RealArray& t, double tol, bool adaptive, int order, double share_ratio,
           double period_factor, bool vectorized) {
            DehoogOptions options;
            options.tol = tol;
            options.adaptive = adaptive;
            options.order = order;
            options.share_ratio = share_ratio;
            options.period_factor = period_factor;
            DehoogInversion inv(to_vector(t), options);
            return run(inv, F, vectorized);
        },
        py::arg("F"), py::arg("t"), py::arg("tol"), py::arg("adaptive"), py::arg("order"), py::arg("share_ratio"),
        py::arg("period_factor"), py::arg("vectorized"),
        "de Hoog inversion at every t (1-D); a dict of f, error, status, order, imaginary_part and calls.");
    m.def(
        "invert_talbot",
        [](const py::object& F, const RealArray& t, double tol, int order, bool vectorized) {
            TalbotOptions options;
            options.tol = tol;
            options.order = order;
            TalbotInversion inv(to_vector(t), options);
            return run(inv, F, vectorized);
        },
        py::arg("F"), py::arg("t"), py::arg("tol"), py::arg("order"), py::arg("vectorized"),
        "Talbot inversion at every t (1-D); the same dict as invert_dehoog.");
}

}  // namespace quorvane::bindings
