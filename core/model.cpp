// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/model.hpp"
namespace quorvane {

std::vector<double> reconstruct(const std::vector<ExponentialComponent>&, const std::vector<double>&) { throw std::logic_error("reconstruct: not implemented"); }
}  // namespace quorvane
