// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/refine.hpp"
namespace quorvane {

void refine_als(std::vector<ExponentialComponent>&, const std::vector<double>&, const std::vector<double>&) { throw std::logic_error("not implemented"); }
}  // namespace quorvane
