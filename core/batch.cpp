// Core forward_batch: the parallel chunked evaluation of forward() at many
// frequencies for a function that may be called from several threads at once.
#include "core/batch.hpp"

#include <thread>

#include "core/detail/parallel_batch.hpp"

namespace quorvane {

std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s, const TransformConfig& cfg) {
    return detail::parallel_forward_batch(f, s, cfg, detail::hardware_workers());
}

std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s, const TransformConfig& cfg,
                                   unsigned workers) {
    return detail::parallel_forward_batch(f, s, cfg, workers);
}

}  // namespace quorvane
