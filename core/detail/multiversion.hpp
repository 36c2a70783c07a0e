// Run-time dispatch of a hot loop: the function is compiled twice, for the
// baseline x86-64 and for x86-64-v3 (256-bit lanes), and the loader picks the
// clone the CPU can run. Both clones do the same IEEE operations on every
// element (no FMA is formed behind our back: -ffp-contract=off), so they give
// the same bits; wider lanes only do more elements at once. Elsewhere it is an
// ordinary function. (The contract keeps its own copy: it includes nothing
// from outside its folder but the thread pool and the cancellation poll.)
//
// A helper inlined into a clone must be always_inline: the compiler does not
// inline a function built for the baseline into one built for another target.
// Scalar complex arithmetic does not belong in a clone: at -O2 GCC's
// vectorizer pairs its real and imaginary parts into fused multiply-adds
// (vfmaddsub) in the x86-64-v3 clone despite -ffp-contract=off, so that clone
// would round differently. Such code goes in a noinline function built for
// the baseline, which has no fused instruction (a C++ test of the invert
// kernels compares the lanes with the scalar path bit for bit, and the
// sanitizer build, at -O2, runs it).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QUORVANE_MULTIVERSION __attribute__((target_clones("default", "arch=x86-64-v3")))
#endif
#endif
#ifndef QUORVANE_MULTIVERSION
#define QUORVANE_MULTIVERSION
#endif

#if defined(__GNUC__)
#define QUORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QUORVANE_ALWAYS_INLINE inline
#endif
