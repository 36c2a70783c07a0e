// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/signals.hpp"
namespace quorvane {

std::vector<double> gen_step(const std::vector<double>&, double, double) { throw std::logic_error("not implemented"); }
std::vector<double> gen_damped_sine(const std::vector<double>&, double, double, double, double) { throw std::logic_error("not implemented"); }
std::vector<double> gen_exp_sum(const std::vector<double>&, const std::vector<double>&, const std::vector<double>&) { throw std::logic_error("not implemented"); }
std::vector<double> gen_diffusion(const std::vector<double>&, double) { throw std::logic_error("not implemented"); }
std::vector<double> add_noise(const std::vector<double>&, double, std::int32_t) { throw std::logic_error("not implemented"); }
double estimate_noise(const std::vector<double>&) { throw std::logic_error("not implemented"); }
}  // namespace quorvane
