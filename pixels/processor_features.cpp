#include "pixels/processor_features.h"

// glibc 2.33 and later tell what its loader found.
#if (defined(__x86_64__) || defined(__i386__)) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>

bool processor_has(VectorFeature feature) {
    switch (feature) {
        case VectorFeature::Sse2:
            return CPU_FEATURE_ACTIVE(SSE2);
        case VectorFeature::Ssse3:
            return CPU_FEATURE_ACTIVE(SSSE3);
        case VectorFeature::Avx2:
            return CPU_FEATURE_ACTIVE(AVX2);
    }
    return false;
}

#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

bool processor_has(VectorFeature feature) {
    __builtin_cpu_init();
    switch (feature) {
        case VectorFeature::Sse2:
            return __builtin_cpu_supports("sse2");
        case VectorFeature::Ssse3:
            return __builtin_cpu_supports("ssse3");
        case VectorFeature::Avx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
}

#else

bool processor_has(VectorFeature) {
    return false;
}

#endif
