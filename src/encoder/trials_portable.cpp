// The cell trial kernel for any CPU: the compiler maps its 8-lane vectors
// onto whatever the target offers.
#include "encoder/trials.hpp"

#define VICFIT_TRIALS_NAME cell_trials_portable
#include "encoder/trials_kernel.inl"
