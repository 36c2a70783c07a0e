// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/least_squares.hpp"
namespace quorvane {

std::vector<double> solve_linear_system(const Matrix&, const std::vector<double>&) { throw std::logic_error("not implemented"); }
std::vector<double> fit_amplitudes(const std::vector<double>&, const std::vector<double>&, const std::vector<double>&) { throw std::logic_error("not implemented"); }
}  // namespace quorvane
