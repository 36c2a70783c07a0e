#include "core/fit/detail/blocked.hpp"

#include <algorithm>
#include <cmath>

#include "core/detail/cancel.hpp"
#include "core/detail/thread_pool.hpp"

namespace quorvane::fit_detail {

namespace {
constexpr std::size_t kChunkSamples = kBlockSamples * kChunkBlocks;
}  // namespace

std::size_t BlockedState::chunks() const {
    return (n + kChunkSamples - 1) / kChunkSamples;
}

const std::vector<double>& BlockedState::for_chunks(
    std::size_t width, const std::function<void(std::size_t, std::size_t, BlockScratch&, double*)>& body) {
    const std::size_t nc = chunks();
    partial.assign(nc * width, 0.0);
    auto run_chunk = [&](std::size_t ch, BlockScratch& sc) {
        double* acc = partial.data() + ch * width;
        const std::size_t lo = ch * kChunkSamples, hi = std::min(n, lo + kChunkSamples);
        for (std::size_t first = lo; first < hi; first += kBlockSamples) {
            poll_cancel();  // a block is a few columns of a few thousand samples
            body(first, std::min(kBlockSamples, hi - first), sc, acc);
        }
    };
    const std::size_t T = std::min<std::size_t>(std::max(1u, workers), nc);
    // Buffers for as many workers as there is work for (a decay of a few
    // chunks does not pay for idle ones).
    while (scratch.size() < std::max<std::size_t>(T, 1)) scratch.push_back(scratch.front());
    if (T <= 1) {
        for (std::size_t ch = 0; ch < nc; ++ch) run_chunk(ch, scratch[0]);
        return partial;
    }
    // Contiguous runs of chunks per worker; each chunk's sums are its own, so
    // the split does not show in the result.
    const std::size_t per = (nc + T - 1) / T;
    detail::WorkControl control;
    detail::run_parallel(T, static_cast<unsigned>(T), control, [&](std::size_t w) {
        for (std::size_t ch = w * per; ch < std::min(nc, (w + 1) * per); ++ch) run_chunk(ch, scratch[w]);
    });
    return partial;
}

void BlockedState::sum(std::size_t width, double* out) const {
    std::fill(out, out + width, 0.0);
    const std::size_t nc = partial.size() / (width ? width : 1);
    for (std::size_t ch = 0; ch < nc; ++ch)
        for (std::size_t j = 0; j < width; ++j) out[j] += partial[ch * width + j];
}

void reserve_blocks(Workspace& ws, std::size_t n, std::size_t max_columns, std::size_t max_blocks,
                    std::size_t max_params, unsigned workers) {
    auto st = std::make_shared<BlockedState>();
    st->n = n;
    st->workers = std::max(1u, workers);
    const std::size_t B = kBlockSamples;
    const std::size_t m = std::max<std::size_t>(max_columns, 1);
    const std::size_t nb = std::max<std::size_t>(max_blocks, 1);
    const std::size_t q = std::max<std::size_t>(std::max(max_params, max_columns + 1), 1);
    st->scratch.resize(1);  // more as for_chunks needs them
    for (BlockScratch& sc : st->scratch) {
        sc.phi.assign(B * m, 0.0);
        sc.dphi.assign(B * nb, 0.0);
        sc.a.assign(B * (m + 1), 0.0);
        sc.v.assign(B * q, 0.0);
        sc.u.assign(2 * B, 0.0);
        sc.r.assign(B, 0.0);
        sc.e.assign(4 * B, 0.0);
        sc.mu.assign(B, 0.0);
    }
    ws = Workspace{};
    ws.n = n;
    ws.blocked = std::move(st);
}

const double* weighted_data(const Data& d, std::size_t first, std::size_t len, double* buf) {
    if (!d.w) return d.y + first;
    if (d.wy) return d.wy + first;
    for (std::size_t i = 0; i < len; ++i) buf[i] = d.y[first + i] * d.w[first + i];
    return buf;
}

void triangular_factor(double* a, std::size_t rows, std::size_t q, double* r) {
    std::fill(r, r + q * q, 0.0);
    const std::size_t steps = std::min(rows, q);
    for (std::size_t k = 0; k < steps; ++k) {
        double* ak = a + k * rows;
        // Householder reflector that zeroes ak[k+1..rows), scaled against overflow.
        double amax = 0.0;
        for (std::size_t i = k; i < rows; ++i) amax = std::max(amax, std::fabs(ak[i]));
        if (!(amax > 0.0) || !std::isfinite(amax)) {
            for (std::size_t j = k; j < q; ++j) r[j * q + k] = a[j * rows + k];
            continue;
        }
        // The reflector is formed on the column divided by its largest entry:
        // a column of tiny values (a fast rate late in the decay) would make
        // α·v₀ underflow and β overflow.
        double norm2 = 0.0;
        for (std::size_t i = k; i < rows; ++i) {
            ak[i] /= amax;
            norm2 += ak[i] * ak[i];
        }
        const double alpha = -std::copysign(std::sqrt(norm2), ak[k]);
        const double v0 = ak[k] - alpha;
        ak[k] = v0;
        // H = I − β v vᵀ with v = ak[k..), β = 2/vᵀv = 1/(−α·v₀), |α·v₀| >= 1.
        const double beta = -1.0 / (alpha * v0);
        for (std::size_t j = k + 1; j < q; ++j) {
            double* aj = a + j * rows;
            double s = 0.0;
            for (std::size_t i = k; i < rows; ++i) s += ak[i] * aj[i];
            s *= beta;
            for (std::size_t i = k; i < rows; ++i) aj[i] -= s * ak[i];
        }
        r[k * q + k] = alpha * amax;
        for (std::size_t j = k + 1; j < q; ++j) r[j * q + k] = a[j * rows + k];
    }
}

void stack_triangular(double* r, const double* b, std::size_t q, double* work) {
    // [r; b] as a 2q × q column-major matrix.
    const std::size_t rows = 2 * q;
    for (std::size_t j = 0; j < q; ++j) {
        for (std::size_t i = 0; i < q; ++i) {
            work[j * rows + i] = r[j * q + i];
            work[j * rows + q + i] = b[j * q + i];
        }
    }
    triangular_factor(work, rows, q, r);
}

}  // namespace quorvane::fit_detail
