// Transposition of row-major grouped experts into the CPU transposed layout,
// and the per-expert byte sizes the CPU caches are laid out with.
#include "weights/expert_weights.hpp"

#include "common/fault.hpp"
#include "kernel/mxfp4_block.hpp"
#include "weights/block_transpose.hpp"

namespace zelmor {

const QuantizedInt4& QuantWeight::as_int4() const {
  if (!is_int4()) fail("Expected INT4 weight, got INT8");
  return std::get<0>(value);
}

const QuantizedInt8& QuantWeight::as_int8() const {
  if (!is_int8()) fail("Expected INT8 weight, got INT4");
  return std::get<1>(value);
}

size_t QuantWeight::rows() const {
  return std::visit([](const auto& q) { return q.rows; }, value);
}
size_t QuantWeight::cols() const {
  return std::visit([](const auto& q) { return q.cols; }, value);
}
size_t QuantWeight::group_size() const {
  return std::visit([](const auto& q) { return q.group_size; }, value);
}

namespace {

// The three projections must describe one expert: gate/up [I][H], down [H][I],
// one group size, buffers of the sizes their shapes imply. Anything else would
// make the transposition read past a buffer.
template <typename Q>
void check_expert_shapes(const Q& gate, const Q& up, const Q& down, size_t values_per_elem) {
  const size_t hidden = gate.cols, inter = gate.rows, gs = gate.group_size;
  ZELMOR_ASSERT(gs != 0);
  ZELMOR_ASSERT(up.rows == inter && up.cols == hidden && up.group_size == gs);
  ZELMOR_ASSERT(down.rows == hidden && down.cols == inter && down.group_size == gs);
  for (const Q* q : {&gate, &up, &down}) {
    ZELMOR_ASSERT(q->cols % gs == 0 && q->cols % values_per_elem == 0);
    ZELMOR_ASSERT(q->packed.size() == q->rows * (q->cols / values_per_elem));
    ZELMOR_ASSERT(q->scales.size() == q->rows * (q->cols / gs));
  }
}

// Scales of gate/up into [H/gs][2I] and of down into [I/gs][H].
template <typename Q>
void transpose_scales(const Q& gate, const Q& up, const Q& down, UnifiedExpertWeights& out) {
  const size_t hidden = gate.cols, inter = gate.rows, gs = gate.group_size;
  const size_t hg = hidden / gs, ig = inter / gs;
  out.w13_scales.assign(2 * inter * hg, 0);
  transpose_into(gate.scales.data(), inter, hg, out.w13_scales.data(), 2 * inter);
  transpose_into(up.scales.data(), inter, hg, out.w13_scales.data() + inter, 2 * inter);
  out.w2_scales.assign(hidden * ig, 0);
  transpose_into(down.scales.data(), hidden, ig, out.w2_scales.data(), hidden);
}

}  // namespace

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights(const ExpertWeights& expert) {
  const QuantizedInt4& gate = expert.gate.as_int4();
  const QuantizedInt4& up = expert.up.as_int4();
  const QuantizedInt4& down = expert.down.as_int4();
  check_expert_shapes(gate, up, down, 8);

  const size_t hidden = gate.cols, inter = gate.rows;
  UnifiedExpertWeights out;
  out.hidden_size = hidden;
  out.intermediate_size = inter;
  out.group_size = gate.group_size;
  out.w13_bits = 4;
  out.w2_bits = 4;

  // [H/8][2I] u32: block kb is gate words of all I rows, then up words
  out.w13_packed.assign(2 * inter * (hidden / 8), 0);
  transpose_into(gate.packed.data(), inter, hidden / 8, out.w13_packed.data(), 2 * inter);
  transpose_into(up.packed.data(), inter, hidden / 8, out.w13_packed.data() + inter, 2 * inter);
  // [I/8][H] u32
  out.w2_packed.assign(hidden * (inter / 8), 0);
  transpose_into(down.packed.data(), hidden, inter / 8, out.w2_packed.data(), hidden);

  transpose_scales(gate, up, down, out);
  return out;
}

UnifiedExpertWeights UnifiedExpertWeights::from_expert_weights_int8(const ExpertWeights& expert) {
  if (!expert.gate.is_int8()) fail("Expected INT8 gate weight");
  if (!expert.up.is_int8()) fail("Expected INT8 up weight");
  if (!expert.down.is_int8()) fail("Expected INT8 down weight");
  const QuantizedInt8& gate = expert.gate.as_int8();
  const QuantizedInt8& up = expert.up.as_int8();
  const QuantizedInt8& down = expert.down.as_int8();
  check_expert_shapes(gate, up, down, 1);

  const size_t hidden = gate.cols, inter = gate.rows;
  UnifiedExpertWeights out;
  out.hidden_size = hidden;
  out.intermediate_size = inter;
  out.group_size = gate.group_size;
  out.w13_bits = 8;
  out.w2_bits = 8;

  // Bytes are written through unsigned char views of the word buffers (little
  // endian: byte 4w+i is byte i of word w); the zero fill covers the tail.
  auto bytes = [](const std::vector<int8_t>& v) { return reinterpret_cast<const uint8_t*>(v.data()); };
  // [H][2I] i8: row k is gate bytes of column k for all I rows, then up bytes
  out.w13_packed.assign((2 * inter * hidden + 3) / 4, 0);
  uint8_t* w13 = reinterpret_cast<uint8_t*>(out.w13_packed.data());
  transpose_into(bytes(gate.packed), inter, hidden, w13, 2 * inter);
  transpose_into(bytes(up.packed), inter, hidden, w13 + inter, 2 * inter);
  // [I][H] i8
  out.w2_packed.assign((hidden * inter + 3) / 4, 0);
  transpose_into(bytes(down.packed), hidden, inter, reinterpret_cast<uint8_t*>(out.w2_packed.data()), hidden);

  transpose_scales(gate, up, down, out);
  return out;
}

ExpertByteSizes cpu_expert_byte_sizes(size_t hidden_size, size_t intermediate_size, size_t group_size,
                                      uint32_t num_bits) {
  ZELMOR_ASSERT(group_size != 0);
  const size_t h = hidden_size, i = intermediate_size;
  ExpertByteSizes s;
  if (num_bits == kMxfp4Bits) {  // E2M1 nibbles, one E8M0 byte per 32 inputs
    s.w13_packed = 2 * i * (h / 8) * 4;
    s.w2_packed = h * (i / 8) * 4;
    s.w13_scales = 2 * i * (h / kMxfp4Block);
    s.w2_scales = h * (i / kMxfp4Block);
    return s;
  }
  if (num_bits == 4) {
    s.w13_packed = 2 * i * (h / 8) * 4;
    s.w2_packed = h * (i / 8) * 4;
  } else {
    s.w13_packed = (2 * i * h + 3) / 4 * 4;
    s.w2_packed = (h * i + 3) / 4 * 4;
  }
  s.w13_scales = 2 * i * (h / group_size) * 2;
  s.w2_scales = h * (i / group_size) * 2;
  return s;
}

}  // namespace zelmor
