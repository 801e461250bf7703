// The cell trial kernel for x86-64 CPUs with AVX2 and FMA; this file alone
// is compiled for them, and it runs only where cpu_has_avx2() says so.
#include "encoder/trials.hpp"

#define VICFIT_TRIALS_NAME cell_trials_avx2
#define VICFIT_TRIALS_FMA 1
#include "encoder/trials_kernel.inl"
