// Argument checks of the activation quantizers (baseline flags); the work is
// in the active ISA's kernel table.
#include "kernel/activation_quant.hpp"

#include "common/fault.hpp"
#include "kernel/isa_dispatch.hpp"
#include "kernel/kernel_checks.hpp"

namespace zelmor {
namespace {

// Shared checks of both plain quantizers: group_size must be nonzero before the division below,
// out must match the input length, and there must be exactly one scale per group.
void check_quantizer_args(size_t k, size_t group_size, size_t out_len, size_t scales_len) {
  require_group_size_nonzero(group_size);
  require_eq(out_len, k);
  require_eq(scales_len, k / group_size);
  // The length check alone lets a remainder through: k = 100 with group_size = 32 and 3 scales
  // passes it, but fails here.
  ZELMOR_ASSERT(k % group_size == 0);
}

}  // namespace

size_t quantize_activation_int16(std::span<const uint16_t> input, size_t group_size, std::span<int16_t> out,
                                 std::span<float> scales) {
  check_quantizer_args(input.size(), group_size, out.size(), scales.size());
  active_kernels().quantize_bf16(input.data(), input.size(), group_size, out.data(), scales.data());
  // The group count, also the number of scales written: 4096 inputs at group_size 128 give 32.
  return input.size() / group_size;
}

size_t quantize_activation_int16_f32(std::span<const float> input, size_t group_size, std::span<int16_t> out,
                                     std::span<float> scales) {
  check_quantizer_args(input.size(), group_size, out.size(), scales.size());
  active_kernels().quantize_f32(input.data(), input.size(), group_size, out.data(), scales.data());
  return input.size() / group_size;
}

void silu_quantize_int16_avx2(std::span<float> gate, std::span<const float> up, std::span<int16_t> out,
                              std::span<float> scales, size_t n, size_t group_size) {
  require_group_size_nonzero(group_size);
  // Unlike the plain quantizers, a remainder is allowed: n = 100 with group_size = 32 gives 3
  // groups and 96 used positions, and positions 96 to 99 are never touched.
  const size_t groups = n / group_size;
  const size_t used = groups * group_size;
  // The work itself is unchecked by contract; these only keep short slices from being overrun.
  require_at_least(gate.size(), used, "gate");
  require_at_least(up.size(), used, "up");
  require_at_least(out.size(), used, "out");
  require_at_least(scales.size(), groups, "scales");
  active_kernels().silu_quantize(gate.data(), up.data(), out.data(), scales.data(), groups, group_size);
}

}  // namespace zelmor
