// Processor features, as the C library's dynamic loader found them when
// the process started: asking for one runs no CPUID instruction, which a
// virtual machine answers by leaving the guest, for microseconds each.
// (The compiler's own feature probe would run a dozen of them at every
// start, whether or not anything asks.)
#include "platform/linux/platform.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// The header's inline readers are written in C, with C's boolean type.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define QM_LOADER_CPU_FEATURES 1
#endif
#endif

bool CpuHasFeature(CpuFeature feature) {
#ifdef QM_LOADER_CPU_FEATURES
  switch (feature) {
    case CPUFEATURE_AVX2:
      return CPU_FEATURE_ACTIVE(AVX2);
    case CPUFEATURE_AVX512F:
      return CPU_FEATURE_ACTIVE(AVX512F);
    case CPUFEATURE_AVX512DQ:
      return CPU_FEATURE_ACTIVE(AVX512DQ);
    case CPUFEATURE_AVX512BW:
      return CPU_FEATURE_ACTIVE(AVX512BW);
    case CPUFEATURE_PCLMUL:
      return CPU_FEATURE_ACTIVE(PCLMULQDQ);
  }
  return false;
#elif defined(__x86_64__)
  switch (feature) {
    case CPUFEATURE_AVX2:
      return __builtin_cpu_supports("avx2");
    case CPUFEATURE_AVX512F:
      return __builtin_cpu_supports("avx512f");
    case CPUFEATURE_AVX512DQ:
      return __builtin_cpu_supports("avx512dq");
    case CPUFEATURE_AVX512BW:
      return __builtin_cpu_supports("avx512bw");
    case CPUFEATURE_PCLMUL:
      return __builtin_cpu_supports("pclmul");
  }
  return false;
#else
  (void)feature;
  return false;
#endif
}
