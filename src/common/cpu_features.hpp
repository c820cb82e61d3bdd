// Run-time CPU feature probe, cached once per process.
#pragma once

namespace zelmor {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
};

// Detected once (std::call_once); processor and OS support both count.
const CpuFeatures& cpu_features();

}  // namespace zelmor
