// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/log_plane.hpp"
namespace quorvane {

std::pair<std::vector<double>, std::vector<double>> to_log_plane(const std::vector<double>&, const std::vector<double>&, int) { throw std::logic_error("to_log_plane: not implemented"); }
std::pair<double, double> suggest_log_range(const std::vector<double>&, const std::vector<double>&) { throw std::logic_error("suggest_log_range: not implemented"); }
}  // namespace quorvane
