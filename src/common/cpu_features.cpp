// Baseline-flag file: safe to run on any x86-64, it only asks the processor.
#include "common/cpu_features.hpp"

#include <mutex>

namespace zelmor {

const CpuFeatures& cpu_features() {
  static CpuFeatures f;
  static std::once_flag once;
  std::call_once(once, [] {
    __builtin_cpu_init();
    // libgcc's probe checks XCR0 as well, so these mean "usable", not just "present".
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    f.avx512dq = __builtin_cpu_supports("avx512dq");
    f.avx512vnni = __builtin_cpu_supports("avx512vnni");
    unsigned eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    // F16C is a VEX encoding: it also needs the OS to save YMM state, which AVX implies.
    f.f16c = ((ecx >> 29) & 1u) && __builtin_cpu_supports("avx");
  });
  return f;
}

}  // namespace zelmor
