// Placeholder until the subsystem lands.
#include <stdexcept>
#include "core/batch.hpp"
namespace quorvane {

std::vector<Complex> forward_batch(const RealFunction&, const std::vector<Complex>&, const TransformConfig&) { throw std::logic_error("forward_batch: not implemented"); }
std::vector<Complex> forward_batch(const RealFunction&, const std::vector<Complex>&, const TransformConfig&, unsigned) { throw std::logic_error("forward_batch: not implemented"); }
}  // namespace quorvane
