// What the processor and the operating system let the kernels use.
#pragma once

namespace gridmesh {

// AVX2 instructions and the YMM state saved by the operating system. Asks
// the processor directly (cpuid, xgetbv): no library call, no constructor.
bool CpuHasAvx2();

}  // namespace gridmesh
