// Which vector instructions this processor runs, for the kernels that carry
// their own targets (the pixel reversal, the PNG row filters).
#pragma once

enum class VectorFeature { Sse2, Ssse3, Avx2 };

// True when the processor has `feature` and the system keeps its registers.
// The processor is asked the first time a vector kernel is chosen, not by a
// constructor of the compiler's run time in every program and library that
// links its probe (as __builtin_cpu_supports does): a run that never codes
// rows (a carried page) asks nothing, and each question is a trap to the
// hypervisor in a virtual machine.
bool processor_has(VectorFeature feature);
