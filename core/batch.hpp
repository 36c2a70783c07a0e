// Parallel evaluation of the forward transform at many frequencies: one new
// thread per contiguous chunk of ceil(n/T) frequencies.
#pragma once

#include <vector>

#include "core/quadrature.hpp"

namespace quorvane {

// T = the platform's hardware concurrency (1 when it reports 0). f must be safe
// to call concurrently. The first failing chunk's exception is rethrown after
// every worker has finished.
std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s, const TransformConfig& cfg);

// The same with a chosen worker count T (0 is treated as 1).
std::vector<Complex> forward_batch(const RealFunction& f, const std::vector<Complex>& s, const TransformConfig& cfg,
                                   unsigned workers);

}  // namespace quorvane
