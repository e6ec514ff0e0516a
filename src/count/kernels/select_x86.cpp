// Kernel choice on x86: asked of the CPU once.
#include "count/kernels/count_kernel.h"

#include <array>

namespace count {

extern const count_kernel count_kernel_sse2;
extern const count_kernel count_kernel_avx2;
extern const count_kernel count_kernel_avx512;

namespace {

struct usable_kernels {
    std::array<const count_kernel *, 4> found{};
    size_t n = 0;
};

usable_kernels ask_the_cpu() {
    __builtin_cpu_init();
    usable_kernels usable;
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

std::span<const count_kernel *const> count_kernels_usable() {
    static const usable_kernels usable = ask_the_cpu();
    return std::span(usable.found).first(usable.n);
}

const count_kernel *count_kernel_best() {
    static const count_kernel *best = count_kernels_usable().back();
    return best;
}

} // namespace count
