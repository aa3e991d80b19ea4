#include "pixels/processor_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>

#include <cstdint>

namespace {

// What the processor and the system said, asked once.
struct Features {
    bool sse2 = false;
    bool ssse3 = false;
    bool avx2 = false;
};

// The system keeps the 32-byte registers when it saves and restores both the
// SSE and the AVX state (XCR0 bits 1 and 2).
bool system_keeps_avx_state() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    (void)high;
    return (low & 0x6u) == 0x6u;
}

Features ask_processor() {
    Features features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
    features.sse2 = (edx & bit_SSE2) != 0;
    features.ssse3 = (ecx & bit_SSSE3) != 0;
    const bool avx = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0 && system_keeps_avx_state();
    if (avx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0)
        features.avx2 = (ebx & bit_AVX2) != 0;
    return features;
}

}  // namespace

bool processor_has(VectorFeature feature) {
    static const Features features = ask_processor();
    switch (feature) {
        case VectorFeature::Sse2:
            return features.sse2;
        case VectorFeature::Ssse3:
            return features.ssse3;
        case VectorFeature::Avx2:
            return features.avx2;
    }
    return false;
}

#else

bool processor_has(VectorFeature) {
    return false;
}

#endif
