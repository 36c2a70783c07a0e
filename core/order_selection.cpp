// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/order_selection.hpp"
namespace quorvane {

double aic(double, int, int) { throw std::logic_error("aic: not implemented"); }
double bic(double, int, int) { throw std::logic_error("bic: not implemented"); }
void select_order(std::vector<ExponentialComponent>&, const std::vector<double>&, const std::vector<double>&) { throw std::logic_error("not implemented"); }
}  // namespace quorvane
