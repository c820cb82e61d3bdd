// Baseline-flag file: safe to run on any x86-64, it only asks the processor.
#include "common/cpu_features.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "common/log.hpp"

namespace zelmor {
namespace {

constexpr int kArchReqXcompPerm = 0x1023;  // arch_prctl: ask for an extended state component
constexpr int kXfeatureXtiledata = 18;

// CPUID leaf 7 reports the tile and int8 units; XCR0 bits 17-18 say the OS
// saves tile state; Linux then hands out the tile data per process on request.
bool amx_int8_usable() {
  unsigned eax, ebx, ecx, edx;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
  if (eax < 7) return false;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(0));
  const bool tile = (edx >> 24) & 1u;
  const bool int8 = (edx >> 25) & 1u;
  if (!tile || !int8) return false;
  __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  if (!((ecx >> 27) & 1u)) return false;  // no OSXSAVE: XGETBV would fault
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if (((lo >> 17) & 3u) != 3u) return false;
  if (syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) != 0) {
    log::get(log::Target::Kernel).debug("AMX tile data refused by the kernel; AMX kernels not used");
    return false;
  }
  return true;
}

}  // namespace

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
    f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
    f.amx_int8 = amx_int8_usable();
    unsigned eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
    f.intel = ebx == 0x756E6547u && edx == 0x49656E69u && ecx == 0x6C65746Eu;  // "Genu" "ineI" "ntel"
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    // F16C is a VEX encoding: it also needs the OS to save YMM state, which AVX implies.
    f.f16c = ((ecx >> 29) & 1u) && __builtin_cpu_supports("avx");
  });
  return f;
}

}  // namespace zelmor
