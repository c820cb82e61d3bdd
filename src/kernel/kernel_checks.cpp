// Failure texts of the integer kernels (baseline flags only).
#include "kernel/kernel_checks.hpp"

#include <fmt/format.h>

#include "common/fault.hpp"

namespace zelmor {

// Takes the feature set as an argument so a caller can test any given set; the overload below
// passes the process's own.
void require_avx2_fma(const CpuFeatures& f) {
  if (!f.avx2 || !f.fma) fail("AVX2 + FMA required");
}

void require_avx2_fma() { require_avx2_fma(cpu_features()); }

void require_group_size_nonzero(size_t group_size) {
  // The callers here run this first, before k / group_size or cols / group_size is evaluated.
  if (group_size == 0) fail("attempt to divide by zero");
}

void require_eq(size_t left, size_t right) {
  if (left != right) fail(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

void require_eq(size_t left, size_t right, std::string_view msg) {
  if (left != right) {
    fail(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", msg, left, right));
  }
}

// Passes when have equals need; only a shorter buffer fails, and the message names it by `what`.
void require_at_least(size_t have, size_t need, std::string_view what) {
  if (have < need) fail(fmt::format("{} too short: need {}, got {}", what, need, have));
}

}  // namespace zelmor
