// Kernel choice where no vector kernel is built.
#include "count/kernels/byte_kernel.h"

namespace count {

std::span<const byte_kernel *const> usable_kernels() {
    static const byte_kernel *const only[] = {&count_kernel_portable};
    return only;
}

const byte_kernel *fastest_kernel() {
    return &count_kernel_portable;
}

} // namespace count
