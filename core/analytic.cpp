// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/analytic.hpp"
namespace quorvane {

std::vector<std::complex<double>> reconstruct_laplace(const std::vector<ExponentialComponent>&, const std::vector<std::complex<double>>&) { throw std::logic_error("reconstruct_laplace: not implemented"); }
}  // namespace quorvane
