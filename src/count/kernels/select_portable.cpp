// Kernel choice where no vector kernel is built.
#include "count/kernels/count_kernel.h"

namespace count {

std::span<const count_kernel *const> count_kernels_usable() {
    static const count_kernel *const only[] = {&count_kernel_portable};
    return only;
}

const count_kernel *count_kernel_best() {
    return &count_kernel_portable;
}

} // namespace count
