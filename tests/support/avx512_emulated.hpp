// SPDX-License-Identifier: MIT
// The AVX-512 kernel's intrinsics from SIMDe instead of the CPU, so that the
// kernel's own source can be built a second time, for the tests, and proven
// on CPUs without AVX-512. SIMDe runs the 512-bit operations on the AVX2 and
// FMA instructions the build is compiled for; the entry point takes another
// name, so that both builds link into one test binary.
//
// Exactness rests on every multiply-add rounding once: SIMDe keeps them fused
// only where FMA instructions are compiled in, so a build without them stops
// here. SIMDe 0.7.4 lacks two conversions and a shift that the kernel uses,
// and it multiplies 32-bit integers as signed C integers, whose overflow is
// undefined (the kernel's squares wrap on purpose, and the sanitizer build
// says so); these are made below from its 256-bit halves, which run on the
// CPU's own instructions.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#if !defined(SIMDE_X86_FMA_NATIVE)
#error "the emulated AVX-512 kernel needs FMA instructions (-mfma), or its multiply-adds would round twice"
#endif

#define cell_trials_avx512 cell_trials_avx512_emulated

#ifndef _mm512_cvttps_epi32
static inline simde__m512i emulated_cvttps_epi32(simde__m512 a) {
    const simde__m256 low = simde_mm512_castps512_ps256(a);
    const simde__m256 high = simde_mm256_castpd_ps(simde_mm512_extractf64x4_pd(simde_mm512_castps_pd(a), 1));
    return simde_mm512_inserti64x4(simde_mm512_castsi256_si512(simde_mm256_cvttps_epi32(low)),
                                   simde_mm256_cvttps_epi32(high), 1);
}
#define _mm512_cvttps_epi32(a) emulated_cvttps_epi32(a)
#endif

#ifndef _mm512_cvtps_pd
static inline simde__m512d emulated_cvtps_pd(simde__m256 a) {
    const simde__m256d low = simde_mm256_cvtps_pd(simde_mm256_castps256_ps128(a));
    const simde__m256d high = simde_mm256_cvtps_pd(simde_mm256_extractf128_ps(a, 1));
    return simde_mm512_insertf64x4(simde_mm512_castpd256_pd512(low), high, 1);
}
#define _mm512_cvtps_pd(a) emulated_cvtps_pd(a)
#endif

#ifndef _mm512_srai_epi32
static inline simde__m512i emulated_srai_epi32(simde__m512i a, int count) {
    const simde__m128i by = simde_mm_cvtsi32_si128(count);
    const simde__m256i low = simde_mm512_castsi512_si256(a);
    const simde__m256i high = simde_mm512_extracti64x4_epi64(a, 1);
    return simde_mm512_inserti64x4(simde_mm512_castsi256_si512(simde_mm256_sra_epi32(low, by)),
                                   simde_mm256_sra_epi32(high, by), 1);
}
#define _mm512_srai_epi32(a, count) emulated_srai_epi32(a, count)
#endif

static inline simde__m512i emulated_mullo_epi32(simde__m512i a, simde__m512i b) {
    const simde__m256i low = simde_mm256_mullo_epi32(simde_mm512_castsi512_si256(a), simde_mm512_castsi512_si256(b));
    const simde__m256i high =
        simde_mm256_mullo_epi32(simde_mm512_extracti64x4_epi64(a, 1), simde_mm512_extracti64x4_epi64(b, 1));
    return simde_mm512_inserti64x4(simde_mm512_castsi256_si512(low), high, 1);
}
#undef _mm512_mullo_epi32
#define _mm512_mullo_epi32(a, b) emulated_mullo_epi32(a, b)
