// A long decay worked in blocks of samples. Whole columns of the basis, its
// derivatives and the Jacobian cost several times the data for every
// component, so a fit on more than kWholeSamples samples never forms them:
// each pass over the samples evaluates the basis for one block at a time into
// small buffers and keeps only the sums the solver needs (Gram matrices,
// Jᵀr, rss, or the triangular factor of a QR by blocks). Memory is then the
// data and the result's arrays plus a few megabytes, whatever the length.
//
// The sums are taken over fixed chunks of consecutive blocks, each chunk's
// blocks in order, and the chunks' sums are added in chunk order. Which thread
// computed a chunk does not enter the arithmetic, so the result is the same
// bits for any number of workers. A fit of at most kWholeSamples samples runs
// whole, exactly as it always has.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/fit/detail/model.hpp"
#include "core/fit/detail/projection.hpp"

namespace quorvane::fit_detail {

// Fits on more samples than this run blockwise.
constexpr std::size_t kWholeSamples = std::size_t{1} << 16;
// Samples per block: a column of a block stays in cache (a multiple of 64, so
// that a uniform basis's block has the whole column's bits).
constexpr std::size_t kBlockSamples = std::size_t{1} << 12;
// Blocks per chunk: the unit of the partial sums and of the work of a thread.
constexpr std::size_t kChunkBlocks = 64;

// One worker's buffers, each a few columns of one block.
struct BlockScratch {
    std::vector<double> phi, dphi, a, v, u, r, e, mu;
};

struct BlockedState {
    std::size_t n = 0;  // samples
    unsigned workers = 1;
    std::vector<BlockScratch> scratch;  // one per worker
    std::vector<double> partial;        // the chunks' partial sums

    // What the last projection by QR left for the residual scan: the model,
    // its coefficients and the pivoted triangular factor R of W Φ (m × m,
    // column-major, the reflectors below the diagonal), its rank and order.
    Structure s;
    std::vector<double> theta, c, rfac, tau, norms;
    std::vector<int> perm;
    std::vector<char> keep;
    int rank = 0;

    std::size_t chunks() const;
    // body(first, len, scratch, acc) for every block [first, first + len), in
    // order within its chunk, with acc the chunk's `width` partial sums (zero
    // at the start of the chunk). Returns the chunks' sums, chunk after chunk.
    const std::vector<double>& for_chunks(
        std::size_t width, const std::function<void(std::size_t, std::size_t, BlockScratch&, double*)>& body);
    // Σ over chunks, in chunk order, of the sums for_chunks left.
    void sum(std::size_t width, double* out) const;
};

// Puts ws in blocked mode for n samples and models up to the given sizes,
// with up to `workers` threads (>= 1).
void reserve_blocks(Workspace& ws, std::size_t n, std::size_t max_columns, std::size_t max_blocks,
                    std::size_t max_params, unsigned workers);

// The weights of samples [first, first + len) and y·w: pointers into d, or
// computed into buf (len values) when d holds no y·w.
const double* weighted_data(const Data& d, std::size_t first, std::size_t len, double* buf);

// The projections of projection.hpp, blockwise (the normal equations; the QR
// form as a QR by blocks of [W Φ | W y], after which the residual scan can run).
double project_gram_blocked(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                            double* h, bool& ok);
double project_qr_blocked(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                          double* h, const char* keep);

// R of the unpivoted Householder QR of a (rows × q, column-major), into r
// (q × q, column-major, upper; rows beyond `rows` zero). a is overwritten.
void triangular_factor(double* a, std::size_t rows, std::size_t q, double* r);
// r := R of [r; b], both q × q upper triangular (column-major); work: 2q² values.
void stack_triangular(double* r, const double* b, std::size_t q, double* work);

}  // namespace quorvane::fit_detail
