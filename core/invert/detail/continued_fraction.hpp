// The two numerical kernels of the de Hoog inversion: the quotient-difference
// algorithm that turns the power-series coefficients a_0..a_2M of the Fourier
// series into the coefficients of its continued fraction, and the evaluation of
// that fraction at one point z of the unit circle.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace quorvane::detail {

using Complex = std::complex<double>;

// a / b in plain arithmetic (the compiler's complex division is a library
// call without -fcx-limited-range, which we do not use: it would change other
// results). One real division when |b|² is safely representable, else Smith's
// scaling, which neither overflows nor underflows for any finite b ≠ 0.
inline Complex quotient(const Complex& a, const Complex& b) {
    const double c = b.real(), d = b.imag();
    const double den = c * c + d * d;
    if (den > 1e-290 && den < 1e290) {
        const double inv = 1.0 / den;
        return {(a.real() * c + a.imag() * d) * inv, (a.imag() * c - a.real() * d) * inv};
    }
    if (std::abs(c) >= std::abs(d)) {
        const double r = d / c;
        const double inv = 1.0 / (c + d * r);
        return {(a.real() + a.imag() * r) * inv, (a.imag() - a.real() * r) * inv};
    }
    const double r = c / d;
    const double inv = 1.0 / (c * r + d);
    return {(a.real() * r + a.imag()) * inv, (a.imag() * r - a.real()) * inv};
}

// Coefficients d_0..d_n of the continued fraction
//   a_0 + a_1 z + a_2 z² + ... = d_0 / (1 + d_1 z / (1 + d_2 z / (1 + ...)))
// from a_0..a_n by the quotient-difference algorithm (n = a.size() - 1, even).
// A division by zero in the table (a degenerate series) leaves non-finite
// entries; callers stop the fraction at the first d that is zero or not finite.
std::vector<Complex> qd_coefficients(const std::vector<Complex>& a);

// The working columns of the table (q, its next column p, and e), real and
// imaginary parts apart so that a column is updated four elements at a time.
struct QdWork {
    std::vector<double> qr, qi, pr, pi, er, ei;
};

// The same into d; reusing d and work across calls spares their allocations
// per table.
void qd_coefficients(const std::vector<Complex>& a, std::vector<Complex>& d, QdWork& work);
// The same from a_0..a_{size-1} into d_0..d_{size-1} (size odd).
void qd_coefficients(const Complex* a, std::size_t size, Complex* d, QdWork& work);

// The tables of four series of one length at once, element i of the four
// side by side in one set of lanes: series j gives qd_coefficients(a[j], size) in
// d[j], bit for bit (each lane does the scalar operations in order, and an
// element whose divisor is out of the range of the one-division quotient is
// redone by quotient() itself). Where tables are many and alike (a table per
// t), this keeps the lanes full to the end of every column, which the
// shrinking columns of one table do not.
void qd_coefficients(const std::array<const Complex*, 4>& a, std::size_t size, const std::array<Complex*, 4>& d,
                     QdWork& work);

// The approximants n and n - 8 (0 for n < 8) of the fraction with
// coefficients d_0..d_n at z (n ≥ 2), each evaluated from the tail inwards. The forward three-term
// recurrence for A_k and B_k gives all approximants in one pass but loses up to
// four digits near |f| = 1e-3 max|f| in double (measured against extended
// precision); the backward evaluation loses none, and costs less than the
// forward one in long double. With accelerate, the tail beyond d_{k-1} of
// approximant k is replaced by the limit of the fraction with constant
// coefficients (de Hoog, Knight and Stokes), which gains several digits at the
// same k; approximant 0 is d_0.
struct Approximants {
    Complex last;  // approximant n
    Complex far;   // approximant n - 8 (0 for n < 8)
};
Approximants approximants(const Complex* d, std::size_t n, Complex z, bool accelerate);
inline Approximants approximants(const std::vector<Complex>& d, std::size_t n, Complex z, bool accelerate) {
    return approximants(d.data(), n, z, accelerate);
}

// Up to kFractionLanes fractions of one length n at once, each with its own
// coefficients and point (the t of a shared table: one d, several z; tables
// of one t each: a d per lane). Lane j gives approximants(lanes[j].d, n,
// lanes[j].z, accelerate) bit for bit: the recurrences are chains of
// dependent divisions, and the lanes are what runs in parallel.
constexpr std::size_t kFractionLanes = 4;
struct FractionLane {
    const Complex* d;  // d_0..d_n
    Complex z;
};
void approximants(const FractionLane* lanes, std::size_t count, std::size_t n, bool accelerate, Approximants* out);

}  // namespace quorvane::detail
