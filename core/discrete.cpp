// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/discrete.hpp"
namespace quorvane {

std::vector<Complex> forward_discrete(const std::vector<double>&, const std::vector<double>&, const std::vector<Complex>&, const TransformConfig&) { throw std::logic_error("forward_discrete: not implemented"); }
}  // namespace quorvane
