#include "bindings/engine/register.hpp"

namespace quorvane::bindings {

void register_batch(pybind11::module_& /*m*/) {}

}  // namespace quorvane::bindings
