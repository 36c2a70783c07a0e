// Python callables as core functions of one scalar, shared by both extension
// modules: the contract module's forward transforms and inverse, and the
// engines' inversion. Include after <pybind11/pybind11.h>.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <functional>
#include <utility>

namespace quorvane::bindings {

namespace py = pybind11;

// What happens to a result that is not an exact float or complex: the binding
// library's caster reads it (and raises its cast error if it cannot). A caller
// that must name itself in the error supplies its own policy with the same
// static convert(result, argument).
template <class Value>
struct CastResult {
    static Value convert(py::object result, Value /*x*/) { return result.cast<Value>(); }
};

// How a scalar crosses into Python and back on the hot path of a callback:
// a new exact object, an in-place update of one we alone own, and the value of
// an exact result (what the binding library's caster reads from it).
template <class Value>
struct PyScalar;

template <>
struct PyScalar<double> {
    static PyObject* make(double v) { return PyFloat_FromDouble(v); }
    static void assign(PyObject* o, double v) { reinterpret_cast<PyFloatObject*>(o)->ob_fval = v; }
    static bool is_exact(PyObject* o) { return PyFloat_CheckExact(o); }
    static double value(PyObject* o) { return PyFloat_AS_DOUBLE(o); }
};

template <>
struct PyScalar<std::complex<double>> {
    static PyObject* make(std::complex<double> v) { return PyComplex_FromDoubles(v.real(), v.imag()); }
    static void assign(PyObject* o, std::complex<double> v) {
        reinterpret_cast<PyComplexObject*>(o)->cval = {v.real(), v.imag()};
    }
    static bool is_exact(PyObject* o) { return PyComplex_CheckExact(o); }
    static std::complex<double> value(PyObject* o) {
        const Py_complex c = reinterpret_cast<PyComplexObject*>(o)->cval;
        return {c.real, c.imag};
    }
};

// A Python callable as a core function of one scalar (float for the forward
// transforms, complex for the inverse), called only on this thread with the GIL
// held. The core calls it hundreds of times per frequency or time, so each call
// is one vectorcall with one argument object, and that object is reused for the
// next call when the callee kept no reference to it (the interpreter's float
// free list hands back the same object anyway). An exact float or complex
// result is read directly; any other result goes through Convert.
template <class Value, class Convert = CastResult<Value>>
class PythonScalarFunction {
public:
    explicit PythonScalarFunction(py::object f) : callable_(std::move(f)) {}
    ~PythonScalarFunction() { Py_XDECREF(spare_); }
    PythonScalarFunction(const PythonScalarFunction&) = delete;
    PythonScalarFunction& operator=(const PythonScalarFunction&) = delete;

    Value operator()(Value x) {
        using S = PyScalar<Value>;
        PyObject* arg = spare_;
        spare_ = nullptr;
        if (arg != nullptr) {
            S::assign(arg, x);  // sole owner: nobody can see the change
        } else if ((arg = S::make(x)) == nullptr) {
            throw py::error_already_set();
        }
        PyObject* args[2] = {nullptr, arg};  // slot 0 is scratch space for the callee
        PyObject* result = PyObject_Vectorcall(callable_.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        py::object arg_ref = py::reinterpret_steal<py::object>(arg);  // released on every exit
        if (result == nullptr) throw py::error_already_set();
        Value y;
        if (S::is_exact(result)) {
            y = S::value(result);
            Py_DECREF(result);
        } else {
            y = Convert::convert(py::reinterpret_steal<py::object>(result), x);
        }
        if (Py_REFCNT(arg) == 1) spare_ = arg_ref.release().ptr();
        return y;
    }

    // The core callable type; refers to this object, which must outlive it.
    std::function<Value(Value)> function() {
        return [this](Value x) { return (*this)(x); };
    }

private:
    py::object callable_;  // our own reference for the duration of the call
    PyObject* spare_ = nullptr;
};

}  // namespace quorvane::bindings
