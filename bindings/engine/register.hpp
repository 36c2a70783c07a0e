// The parts of quorvane._engine, one per engine, each defined in a file of its
// own beside this one. Every function they register converts its arguments,
// releases the interpreter lock around the native work where no Python object
// is touched, and converts the result back.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvane::bindings {

void register_fit(pybind11::module_& m);           // fit.cpp: fit
void register_profile(pybind11::module_& m);       // profile.cpp: profile intervals
void register_batch(pybind11::module_& m);         // batch.cpp: fit_many, global analysis, response models
void register_invert(pybind11::module_& m);        // invert.cpp: complex-plane inverse
void register_distribution(pybind11::module_& m);  // distribution.cpp: rate distributions
void register_transform(pybind11::module_& m);     // transform.cpp: forward transforms, inverse, decompositions

}  // namespace quorvane::bindings
