// Block decoders: the scalar and AVX2 tables must give the same bits for any
// block bytes (NaN, infinite and subnormal scales included).
#include <cstdint>
#include <cstring>
#include <vector>

#include "gguf/dequant_blocks.hpp"

namespace {

struct Kind {
  // A pointer to member that picks one decoder out of a kernel table, so the same entry works with
  // both the scalar and the AVX2 table.
  zelmor::BlockDecoder zelmor::DequantKernels::*decoder;
  size_t block_bytes, block_elems;
};

constexpr Kind kKinds[] = {
    {&zelmor::DequantKernels::f16, 2, 1},      {&zelmor::DequantKernels::bf16, 2, 1},
    {&zelmor::DequantKernels::q4_0, 18, 32},   {&zelmor::DequantKernels::q5_0, 22, 32},
    {&zelmor::DequantKernels::q8_0, 34, 32},   {&zelmor::DequantKernels::q4_k, 144, 256},
    {&zelmor::DequantKernels::q5_k, 176, 256}, {&zelmor::DequantKernels::q6_k, 210, 256},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One selector byte is needed. Without AVX2 there is nothing to compare, so the input is
  // skipped.
  if (size < 1 || !zelmor::dequant_kernels_avx2_usable()) return 0;
  // The first byte picks one of the eight kinds, taken modulo the table size.
  const Kind& k = kKinds[data[0] % (sizeof(kKinds) / sizeof(kKinds[0]))];
  // Only whole blocks are decoded, and trailing bytes are dropped. For example, 40 bytes after the
  // selector hold one 34-byte q8_0 block.
  const size_t blocks = (size - 1) / k.block_bytes;
  if (blocks == 0) return 0;
  std::vector<float> scalar(blocks * k.block_elems), avx2(blocks * k.block_elems);
  (zelmor::dequant_kernels_scalar().*k.decoder)(data + 1, scalar.data(), blocks);
  (zelmor::dequant_kernels_avx2().*k.decoder)(data + 1, avx2.data(), blocks);
  // Comparing bytes instead of floats means NaN results must match bit for bit, and -0 and +0 must
  // not be mixed up.
  if (std::memcmp(scalar.data(), avx2.data(), scalar.size() * sizeof(float)) != 0) __builtin_trap();
  return 0;
}
