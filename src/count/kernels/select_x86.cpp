// Kernel choice on x86: asked of the CPU once.
#include "count/kernels/count_kernel.h"

extern const count_kernel count_kernel_sse2;
extern const count_kernel count_kernel_avx2;
extern const count_kernel count_kernel_avx512;

int count_kernels_usable(const count_kernel **out, int max) {
    __builtin_cpu_init();
    const count_kernel *found[4];
    int n = 0;
    found[n++] = &count_kernel_portable;
    if (__builtin_cpu_supports("sse2"))
        found[n++] = &count_kernel_sse2;
    if (__builtin_cpu_supports("avx2"))
        found[n++] = &count_kernel_avx2;
    if (__builtin_cpu_supports("avx512bw"))
        found[n++] = &count_kernel_avx512;
    int kept = n < max ? n : max;
    for (int i = 0; i < kept; i++)
        out[i] = found[i];
    return kept;
}

const count_kernel *count_kernel_best() {
    static const count_kernel *best = [] {
        const count_kernel *usable[4];
        int n = count_kernels_usable(usable, 4);
        return usable[n - 1];
    }();
    return best;
}
