// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/deflate.hpp"
namespace quorvane {

std::vector<ExponentialComponent> decompose_deflate(const std::vector<double>&, const std::vector<double>&, const DecomposeConfig&, int, double) { throw std::logic_error("decompose_deflate: not implemented"); }
}  // namespace quorvane
