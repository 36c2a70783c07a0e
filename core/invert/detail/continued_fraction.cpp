// The quotient-difference table and the evaluation of its continued fraction.
#include "core/invert/detail/continued_fraction.hpp"

#include <array>
#include <cstring>

namespace quorvane::detail {

namespace {

// Two doubles processed as one: the table's columns are updated element by
// element with no dependence between elements, so two real parts (or two
// imaginary parts) go through each multiply and divide together. The vector
// type of the compiler keeps this portable; each lane does exactly the scalar
// operations, in the same order, so the results are those of the scalar code.
typedef double Lanes __attribute__((vector_size(16)));
typedef long long LaneMask __attribute__((vector_size(16)));

inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

// |b|² where quotient() takes one real division; outside it (or NaN) the
// element is redone by quotient() itself, with Smith's scaling.
constexpr double kDenLow = 1e-290;
constexpr double kDenHigh = 1e290;

// out[i] = x[i] · y[i] / w[i] for i < len (complex, split into parts); with
// x = nullptr, out[i] = y[i] / w[i]. out must not overlap the inputs.
void multiply_divide(const double* xr, const double* xi, const double* yr, const double* yi, const double* wr,
                     const double* wi, double* outr, double* outi, std::size_t len) {
    LaneMask outside = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= len; i += 2) {
        Lanes nr = load(yr + i), ni = load(yi + i);
        if (xr != nullptr) {
            const Lanes ar = load(xr + i), ai = load(xi + i);
            const Lanes pr = ar * nr - ai * ni;  // (a + ib)(c + id) as std::complex multiplies
            const Lanes pi = ar * ni + ai * nr;
            nr = pr;
            ni = pi;
        }
        const Lanes c = load(wr + i), d = load(wi + i);
        const Lanes den = c * c + d * d;
        outside |= ~((den > kDenLow) & (den < kDenHigh));
        const Lanes inv = 1.0 / den;
        store(outr + i, (nr * c + ni * d) * inv);
        store(outi + i, (ni * c - nr * d) * inv);
    }
    const bool redo = (outside[0] | outside[1]) != 0;
    // The odd last element, and every element whose |w|² is out of range.
    for (std::size_t k = redo ? 0 : i; k < len; ++k) {
        const double c = wr[k], d = wi[k];
        const double den = c * c + d * d;
        if (k < i && den > kDenLow && den < kDenHigh) continue;
        Complex num(yr[k], yi[k]);
        if (xr != nullptr) num = Complex(xr[k], xi[k]) * num;
        const Complex q = quotient(num, Complex(c, d));
        outr[k] = q.real();
        outi[k] = q.imag();
    }
}

}  // namespace

std::vector<Complex> qd_coefficients(const std::vector<Complex>& a) {
    std::vector<Complex> d;
    QdWork work;
    qd_coefficients(a, d, work);
    return d;
}

void qd_coefficients(const std::vector<Complex>& a, std::vector<Complex>& d, QdWork& work) {
    const std::size_t n = a.size() - 1;  // 2M
    const std::size_t m = n / 2;
    d.assign(a.size(), Complex(0.0, 0.0));
    d[0] = a[0];
    if (n == 0) return;
    // Column r of the table, indexed by i: q_r^(i) for i < n - 2r + 2 and
    // e_r^(i) for i < n - 2r + 1. Only the top entries of each column become
    // coefficients; the columns shrink by two per step. q is rebuilt into the
    // spare column p each step (q_{r+1}^(i) needs q_r^(i+1)), then the two swap.
    std::vector<double>&qr = work.qr, &qi = work.qi, &pr = work.pr, &pi = work.pi, &er = work.er, &ei = work.ei;
    qr.resize(n + 1);
    qi.resize(n + 1);
    pr.resize(n + 1);
    pi.resize(n + 1);
    er.assign(n + 1, 0.0);
    ei.assign(n + 1, 0.0);
    for (std::size_t i = 0; i <= n; ++i) {  // a, split, in p for the first column
        pr[i] = a[i].real();
        pi[i] = a[i].imag();
    }
    multiply_divide(nullptr, nullptr, pr.data() + 1, pi.data() + 1, pr.data(), pi.data(), qr.data(), qi.data(), n);
    for (std::size_t r = 1; r <= m; ++r) {
        // In place, upwards: e[i + 1] still holds column r - 1 when e[i] is written.
        const std::size_t len_e = n - 2 * r + 1;
        for (std::size_t i = 0; i < len_e; ++i) {
            er[i] = qr[i + 1] - qr[i] + er[i + 1];
            ei[i] = qi[i + 1] - qi[i] + ei[i + 1];
        }
        d[2 * r - 1] = Complex(-qr[0], -qi[0]);
        d[2 * r] = Complex(-er[0], -ei[0]);
        if (r == m) break;
        const std::size_t len_q = n - 2 * r;
        multiply_divide(qr.data() + 1, qi.data() + 1, er.data() + 1, ei.data() + 1, er.data(), ei.data(), pr.data(),
                        pi.data(), len_q);
        qr.swap(pr);
        qi.swap(pi);
    }
}

namespace {

// The tail that replaces d_n z / (1 + d_{n+1} z / (1 + ...)) in approximant n:
// with accelerate, d_{n+1}, d_{n+2}, ... taken to repeat d_{n-1}, d_n, which
// makes it the root of w² + (1 + (d_{n-1} - d_n) z) w - d_n z = 0 that tends to
// d_n z as z → 0; else d_n z itself.
Complex tail(const std::vector<Complex>& d, std::size_t n, Complex z, bool accelerate) {
    if (!accelerate) return d[n] * z;
    const Complex one(1.0, 0.0);
    const Complex h = 0.5 * (one + (d[n - 1] - d[n]) * z);
    return -h * (one - std::sqrt(one + quotient(d[n] * z, h * h)));
}

}  // namespace

Approximants approximants(const std::vector<Complex>& d, std::size_t n, Complex z, bool accelerate) {
    // w_k = d_k z / (1 + w_{k+1}) from the tail down to k = 1, for n and for
    // n - 8 side by side once the second chain starts: two independent chains
    // of divisions keep the divider busy where one would wait on each result.
    const Complex one(1.0, 0.0);
    const std::size_t f = n >= 8 ? n - 8 : 0;
    Complex w = tail(d, n, z, accelerate);
    for (std::size_t k = n - 1; k >= f && k >= 1; --k) w = quotient(d[k] * z, one + w);
    if (f == 0) return {quotient(d[0], one + w), d[0]};
    Complex u = tail(d, f, z, accelerate);
    for (std::size_t k = f - 1; k >= 1; --k) {
        const Complex dz = d[k] * z;
        w = quotient(dz, one + w);
        u = quotient(dz, one + u);
    }
    return {quotient(d[0], one + w), quotient(d[0], one + u)};
}

namespace {

// w ← a / (1 + w) in both lanes, as quotient() computes it where |1 + w|² is
// in range; outside records a lane where it is not.
inline void divide_step(Lanes ar, Lanes ai, Lanes& wr, Lanes& wi, LaneMask& outside) {
    const Lanes cr = 1.0 + wr, ci = 0.0 + wi;
    const Lanes den = cr * cr + ci * ci;
    outside |= ~((den > kDenLow) & (den < kDenHigh));
    const Lanes inv = 1.0 / den;
    wr = (ar * cr + ai * ci) * inv;
    wi = (ai * cr - ar * ci) * inv;
}

}  // namespace

std::array<Approximants, 2> approximants(const std::vector<Complex>& d, std::size_t n, Complex z0, Complex z1,
                                         bool accelerate) {
    const std::size_t f = n >= 8 ? n - 8 : 0;
    const auto alone = [&] {
        return std::array<Approximants, 2>{approximants(d, n, z0, accelerate), approximants(d, n, z1, accelerate)};
    };
    if (f == 0) return alone();
    // The two points' recurrences share every d_k and differ only in z: one
    // lane each, so that each division serves both (the chains themselves
    // are sequential, and the lanes are what runs in parallel).
    const Lanes zr = {z0.real(), z1.real()}, zi = {z0.imag(), z1.imag()};
    const Complex w0 = tail(d, n, z0, accelerate), w1 = tail(d, n, z1, accelerate);
    Lanes wr = {w0.real(), w1.real()}, wi = {w0.imag(), w1.imag()};
    LaneMask outside = {0, 0};
    for (std::size_t k = n - 1; k >= f; --k) {
        const Lanes ar = d[k].real() * zr - d[k].imag() * zi;  // d_k z as std::complex multiplies
        const Lanes ai = d[k].real() * zi + d[k].imag() * zr;
        divide_step(ar, ai, wr, wi, outside);
    }
    const Complex u0 = tail(d, f, z0, accelerate), u1 = tail(d, f, z1, accelerate);
    Lanes ur = {u0.real(), u1.real()}, ui = {u0.imag(), u1.imag()};
    for (std::size_t k = f - 1; k >= 1; --k) {
        const Lanes ar = d[k].real() * zr - d[k].imag() * zi;
        const Lanes ai = d[k].real() * zi + d[k].imag() * zr;
        divide_step(ar, ai, wr, wi, outside);
        divide_step(ar, ai, ur, ui, outside);
    }
    const Lanes d0r = {d[0].real(), d[0].real()}, d0i = {d[0].imag(), d[0].imag()};
    divide_step(d0r, d0i, wr, wi, outside);
    divide_step(d0r, d0i, ur, ui, outside);
    // A modulus out of range anywhere: both points again, one at a time, with
    // the scaled division where needed.
    if ((outside[0] | outside[1]) != 0) return alone();
    return {Approximants{{wr[0], wi[0]}, {ur[0], ui[0]}}, Approximants{{wr[1], wi[1]}, {ur[1], ui[1]}}};
}

}  // namespace quorvane::detail
