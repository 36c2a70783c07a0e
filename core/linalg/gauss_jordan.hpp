// Dense linear systems solved by Gauss-Jordan elimination with partial pivoting.
#pragma once

#include <vector>

namespace quorvane {

using Matrix = std::vector<std::vector<double>>;

// Never fails on singular input: a column whose pivot is below 1e-15 is skipped.
// Reads the first n = a.size() entries of each row and of b.
std::vector<double> solve_linear_system(const Matrix& a, const std::vector<double>& b);

}  // namespace quorvane
