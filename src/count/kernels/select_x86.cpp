// Kernel choice on x86: asked of the CPU once.
#include "count/kernels/byte_kernel.h"

#include <array>

namespace count {

extern const byte_kernel count_kernel_sse2;
extern const byte_kernel count_kernel_avx2;
extern const byte_kernel count_kernel_avx512;

namespace {

struct cpu_kernels {
    std::array<const byte_kernel *, 4> found{};
    size_t n = 0;
};

cpu_kernels ask_the_cpu() {
    __builtin_cpu_init();
    cpu_kernels usable;
    usable.found[usable.n++] = &count_kernel_portable;
    if (__builtin_cpu_supports("sse2"))
        usable.found[usable.n++] = &count_kernel_sse2;
    if (__builtin_cpu_supports("avx2"))
        usable.found[usable.n++] = &count_kernel_avx2;
    if (__builtin_cpu_supports("avx512bw"))
        usable.found[usable.n++] = &count_kernel_avx512;
    return usable;
}

} // namespace

std::span<const byte_kernel *const> usable_kernels() {
    static const cpu_kernels usable = ask_the_cpu();
    return std::span(usable.found).first(usable.n);
}

const byte_kernel *fastest_kernel() {
    static const byte_kernel *best = usable_kernels().back();
    return best;
}

} // namespace count
