/*
 * Reports AVX2 only when the processor has it and the operating system saves the YMM registers;
 * false on other architectures.
 */
#include "job/fast/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace gridmesh {

bool CpuHasAvx2() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(1, 0, eax, ebx, ecx, edx);
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  // xgetbv faults unless the OSXSAVE bit is set, so the test above must come first.
  __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6u) != 6u) return false;  // SSE and AVX state enabled
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & (1u << 5)) != 0;
#else
  return false;
#endif
}

}  // namespace gridmesh
