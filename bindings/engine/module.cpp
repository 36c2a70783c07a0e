// quorvane._engine: the native engines behind the public package quorvane.
// The Python layer (src/quorvane/) checks the input and shapes the results;
// this module only converts and computes.
#include <pybind11/pybind11.h>

#include "bindings/engine/register.hpp"
#include "core/detail/thread_pool.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native engines of quorvane: fitting, inversion and rate distributions (internal).";
    m.attr("__version__") = QUORVANE_VERSION;
    m.def(
        "hardware_threads", [] { return quorvane::detail::hardware_workers(); },
        "Number of hardware threads (at least 1): the default worker count.");
    quorvane::bindings::register_fit(m);
    quorvane::bindings::register_profile(m);
    quorvane::bindings::register_batch(m);
    quorvane::bindings::register_invert(m);
    quorvane::bindings::register_distribution(m);
    quorvane::bindings::register_transform(m);
}
