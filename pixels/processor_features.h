// Which vector instructions this processor runs, for the kernels that carry
// their own targets (the pixel reversal, the PNG row filters).
#pragma once

enum class VectorFeature { Sse2, Ssse3, Avx2 };

// True when the processor has `feature` and the system keeps its registers.
// With glibc this reads what the dynamic loader found when it started the
// process; no constructor of the compiler's run time asks the processor again
// in every program and library that only might use a vector kernel (each such
// question is a trap to the hypervisor in a virtual machine).
bool processor_has(VectorFeature feature);
