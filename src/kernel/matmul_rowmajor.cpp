// Whole-matrix forms of the row-major integer matmul: checks, the CPU test,
// and the 32-row chunking of large products (baseline flags).
#include <algorithm>

#include "common/fault.hpp"
#include "kernel/kernel_checks.hpp"
#include "kernel/matmul_rowmajor.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {
namespace {

// Products up to this many weight elements stay serial.
constexpr size_t kParallelMinElems = 8'000'000;
// Rows per pool task in the parallel form.
constexpr size_t kRowChunk = 32;

void check(const QuantWeightView& w, size_t act_len, size_t act_scales_len, size_t out_len) {
  require_group_size_nonzero(w.group_size);
  const size_t groups = w.cols / w.group_size;
  // Only group sizes that are multiples of 16 reach the row kernels.
  if (w.group_size % 16 != 0) fail("Integer kernel requires group_size divisible by 16");
  require_eq(act_len, w.cols);
  require_eq(act_scales_len, groups);
  require_eq(out_len, w.rows);
  // Only the buffer of the matrix's own variant is checked; the other span is ignored.
  if (w.variant == QuantWeightView::Variant::Int4) {
    require_eq(w.packed_int4.size(), w.rows * (w.cols / 8));
  } else {
    require_eq(w.packed_int8.size(), w.rows * w.cols);
  }
  require_eq(w.scales.size(), w.rows * groups);
  // The CPU test comes after the argument checks, so a bad argument fails with its own text on any
  // CPU.
  require_avx2_fma();
}

// Rows [r0, r1) of the product.
void run_rows(const QuantWeightView& w, std::span<const int16_t> act, std::span<const float> act_scales,
              std::span<float> out, size_t r0, size_t r1) {
  // Rows are independent: rows [r0, r1) use their own slice of weights and scales and the whole
  // activation. With cols = 4096 and group_size 128, each row has 32 scales and 512 INT4 words, so
  // rows 32..64 start at scale 1024 and word 16384.
  const size_t groups = w.cols / w.group_size;
  const auto scales = w.scales.subspan(r0 * groups, (r1 - r0) * groups);
  const auto o = out.subspan(r0, r1 - r0);
  if (w.variant == QuantWeightView::Variant::Int4) {
    const size_t words = w.cols / 8;
    expert_matmul_int4_integer(w.packed_int4.subspan(r0 * words, (r1 - r0) * words), scales, act, act_scales, o,
                               w.cols, r1 - r0, w.group_size);
  } else {
    expert_matmul_int8_integer(w.packed_int8.subspan(r0 * w.cols, (r1 - r0) * w.cols), scales, act, act_scales, o,
                               w.cols, r1 - r0, w.group_size);
  }
}

}  // namespace

void matmul_integer(const QuantWeightView& w, std::span<const int16_t> act, std::span<const float> act_scales,
                    std::span<float> out) {
  check(w, act.size(), act_scales.size(), out.size());
  run_rows(w, act, act_scales, out, 0, w.rows);
}

void matmul_integer_parallel(const QuantWeightView& w, std::span<const int16_t> act,
                             std::span<const float> act_scales, std::span<float> out) {
  check(w, act.size(), act_scales.size(), out.size());
  // 2048 x 4096 = 8,388,608 elements goes to the pool; 2048 x 2048 stays serial.
  if (w.rows * w.cols <= kParallelMinElems) {
    run_rows(w, act, act_scales, out, 0, w.rows);
    return;
  }
  // Each task writes only out[r0, r1), so no two tasks share an output.
  pool::for_chunks(w.rows, kRowChunk, [&](size_t r0, size_t r1) { run_rows(w, act, act_scales, out, r0, r1); });
}

}  // namespace zelmor
