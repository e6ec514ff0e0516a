// 32-bit Windows keeps only a 4-byte aligned stack, while GCC spills vector
// registers with aligned moves: kernel entry points realign their own frame.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#define SIMD_ENTRY __attribute__((force_align_arg_pointer))
#else
#define SIMD_ENTRY
#endif
