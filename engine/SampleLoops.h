#pragma once

// Per-sample loops the engine runs on every chunk, for the files of the audio thread.

/** A loop marked with this gets a second, AVX2 version, chosen when the program loads on a
    processor that has it. Without FMA the compiler fuses no multiply and add, so both versions do
    the same correctly rounded operations and give the same samples. (Sanitizers start after the
    loader resolves the clones, so sanitized builds keep one version.) */
#if defined (__x86_64__) && defined (__GNUC__) && defined (__linux__) && ! defined (__SANITIZE_THREAD__) \
    && ! defined (__SANITIZE_ADDRESS__)
 #define TAVOLIN_WITH_WIDE_VECTORS __attribute__ ((target_clones ("avx2", "default")))
#else
 #define TAVOLIN_WITH_WIDE_VECTORS
#endif

namespace tavolin
{
/** first[i] = source[i] × gains[i], and the same into second unless it is null. */
void multiplyIntoOneOrTwo (float* first, float* second, const float* source, const float* gains, int n) noexcept;

/** Every NaN or infinity becomes 0; finite samples keep their bits. */
void silenceNonFinite (float* samples, int n) noexcept;
}
