// Kernel choice where no vector kernel is built.
#include "count/kernels/count_kernel.h"

int count_kernels_usable(const count_kernel **out, int max) {
    if (max < 1)
        return 0;
    out[0] = &count_kernel_portable;
    return 1;
}

const count_kernel *count_kernel_best() {
    return &count_kernel_portable;
}
