// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/decompose.hpp"
namespace quorvane {

std::vector<ExponentialComponent> decompose(const std::vector<double>&, const std::vector<double>&, const DecomposeConfig&) { throw std::logic_error("decompose: not implemented"); }
}  // namespace quorvane
