// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/inverse.hpp"
namespace quorvane {

int stehfest_terms(int) { throw std::logic_error("not implemented"); }
std::vector<double> stehfest_weights(int) { throw std::logic_error("not implemented"); }
std::vector<double> inverse_weeks(const ComplexFunction&, const std::vector<double>&, double, double, int, const TransformConfig&) { throw std::logic_error("inverse_weeks: not implemented"); }
}  // namespace quorvane
