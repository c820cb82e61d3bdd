// Run-time CPU feature probe, cached once per process.
#pragma once

namespace zelmor {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  // The AVX-512 kernels need all of these (VNNI for the integer dot products).
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512dq = false;
  bool avx512vnni = false;
  // The AMX kernels also unpack weights with VBMI byte permutes.
  bool avx512vbmi = false;
  // Tile registers with the int8 products, the OS saving their state, and
  // this process granted the tile data (Linux asks for it per process).
  bool amx_int8 = false;
  // GenuineIntel: the kernel choice per CPU maker (see isa_dispatch.cpp).
  bool intel = false;
};

// Detected once (std::call_once); processor and OS support both count.
const CpuFeatures& cpu_features();

}  // namespace zelmor
