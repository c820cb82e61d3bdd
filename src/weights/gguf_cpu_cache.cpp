/*
 * Converts the routed and shared experts of a GGUF file into the CPU cache's transposed,
 * group-quantized layout, and loads that cache back. The gate and down tensor types of every MoE
 * layer set the two widths first. Each width starts at 4 and rises to 8 if any type needs it.
 * GgufLayerSource then feeds the cache builder layer by layer: read_layer checks one layer and
 * records the block number and merged tensors that the following convert calls read, and convert
 * dequantizes one expert to f32. gguf_expert_from_f32 then quantizes and transposes that expert
 * into w13 and w2, reusing GGUF block scales where gguf_block_scales can take them exactly.
 */
#include "weights/gguf_cpu_cache.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "common/bf16.hpp"
#include "common/f16.hpp"
#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "gguf/dequant.hpp"
#include "numa/worker_pool.hpp"
#include "syscheck/system_checks.hpp"
#include "weights/block_transpose.hpp"
#include "weights/cache_checksum.hpp"
#include "weights/cache_source.hpp"
#include "weights/expert_cache_build.hpp"
#include "weights/expert_cache_load.hpp"
#include "weights/cpu_cache.hpp"
#include "weights/gguf_expert_source.hpp"
#include "weights/layer_writer.hpp"
#include "weights/marlin/group_quant_at_scales.hpp"

namespace zelmor {
namespace {

using Clock = std::chrono::steady_clock;
// Measured on the steady clock, so the logged build rate does not jump with wall-clock
// adjustments.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Keeps every per-expert product far from 2^64.
constexpr uint64_t kMaxDim = uint64_t{1} << 31;

// The fallback quantizers take bf16 input, so values without usable block scales are rounded once
// here before their groups are formed.
std::vector<uint16_t> to_bf16(std::span<const float> v) {
  std::vector<uint16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = f32_to_bf16(v[i]);
  return out;
}

// GGUF scales are used only when there is exactly one per group (rows x cols/gs). For example, 4
// rows of 64 at gs 32 need 8 scales. The empty vector gguf_block_scales returns for other types
// fails this test, and the scales are then derived from the bf16-rounded values.
QuantizedInt4 quantized4(std::span<const float> v, const std::vector<uint16_t>& scales, size_t rows, size_t cols,
                         size_t gs) {
  if (scales.size() == rows * (cols / gs)) return quantize_int4_at_scales(v, scales, rows, cols, gs);
  return quantize_int4(to_bf16(v), rows, cols, gs);
}

// The same choice as quantized4, at 8 bits.
QuantizedInt8 quantized8(std::span<const float> v, const std::vector<uint16_t>& scales, size_t rows, size_t cols,
                         size_t gs) {
  if (scales.size() == rows * (cols / gs)) return quantize_int8_at_scales(v, scales, rows, cols, gs);
  return quantize_int8(to_bf16(v), rows, cols, gs);
}

// gate and up [N][H] -> w13 packed [H/8][2N] (INT4) or [H][2N] bytes (INT8),
// scales [H/g][2N]; gate first in every row of the transposed layout.
void fill_w13(std::span<const float> gate, std::span<const float> up, const GgufBlockScales& scales, size_t n,
              size_t h, size_t gs, uint8_t bits, UnifiedExpertWeights& out) {
  // hg is the number of groups along one gate or up row of h values.
  const size_t hg = h / gs;
  out.w13_scales.assign(2 * n * hg, 0);
  if (bits == 4) {
    const QuantizedInt4 g = quantized4(gate, scales[0], n, h, gs), u = quantized4(up, scales[1], n, h, gs);
    out.w13_packed.assign(2 * n * (h / 8), 0);
    // The quantized gate is [n][h/8] packed words. Transposing it with a destination stride of 2n
    // puts it in columns 0..n-1 of each of the h/8 rows, and the up call starts at offset n, so it
    // fills columns n..2n-1. With n=3, each row holds 6 words: gate in 0-2, up in 3-5.
    transpose_into(g.packed.data(), n, h / 8, out.w13_packed.data(), 2 * n);
    transpose_into(u.packed.data(), n, h / 8, out.w13_packed.data() + n, 2 * n);
    // The scales take the same split: [hg][2n], gate first.
    transpose_into(g.scales.data(), n, hg, out.w13_scales.data(), 2 * n);
    transpose_into(u.scales.data(), n, hg, out.w13_scales.data() + n, 2 * n);
  } else {
    const QuantizedInt8 g = quantized8(gate, scales[0], n, h, gs), u = quantized8(up, scales[1], n, h, gs);
    // INT8 codes are single bytes, so the buffer is sized in units of four codes, rounded up, and
    // filled through a byte view. With n=2 and h=8, 32 codes fill 8 units.
    out.w13_packed.assign((2 * n * h + 3) / 4, 0);
    auto* w13 = reinterpret_cast<uint8_t*>(out.w13_packed.data());
    // A byte transpose of [n][h] into [h][2n], with up at column offset n.
    transpose_into(reinterpret_cast<const uint8_t*>(g.packed.data()), n, h, w13, 2 * n);
    transpose_into(reinterpret_cast<const uint8_t*>(u.packed.data()), n, h, w13 + n, 2 * n);
    transpose_into(g.scales.data(), n, hg, out.w13_scales.data(), 2 * n);
    transpose_into(u.scales.data(), n, hg, out.w13_scales.data() + n, 2 * n);
  }
}

// down [H][N] -> w2 packed [N/8][H] (INT4) or [N][H] bytes (INT8), scales [N/g][H].
void fill_w2(std::span<const float> down, const std::vector<uint16_t>& scales, size_t n, size_t h, size_t gs,
             uint8_t bits, UnifiedExpertWeights& out) {
  // Down has h rows of n values, so its groups run along n.
  const size_t ng = n / gs;
  out.w2_scales.assign(h * ng, 0);
  if (bits == 4) {
    const QuantizedInt4 d = quantized4(down, scales, h, n, gs);
    out.w2_packed.assign(h * (n / 8), 0);
    // [h][n/8] packed words become [n/8][h].
    transpose_into(d.packed.data(), h, n / 8, out.w2_packed.data(), h);
    transpose_into(d.scales.data(), h, ng, out.w2_scales.data(), h);
  } else {
    const QuantizedInt8 d = quantized8(down, scales, h, n, gs);
    // Sized in units of four byte codes, rounded up, like w13.
    out.w2_packed.assign((h * n + 3) / 4, 0);
    transpose_into(reinterpret_cast<const uint8_t*>(d.packed.data()), h, n,
                   reinterpret_cast<uint8_t*>(out.w2_packed.data()), h);
    transpose_into(d.scales.data(), h, ng, out.w2_scales.data(), h);
  }
}

// Comma-separated, in the set's sorted order, for the types log line.
std::string joined(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Dequantized values of one projection, or the fatal task error.
std::vector<float> dequant_or_fail(const char* what, GgmlType type, std::span<const uint8_t> bytes, uint64_t elems) {
  auto v = dequantize_raw_data(type, bytes, elems);
  if (!v.ok()) fail(fmt::format("Failed to dequant {}: {}", what, v.error()));
  return std::move(v).value();
}

// Values of one tensor and, where they convert exactly, its block scales.
std::vector<float> dequant_tensor_or_fail(const char* what, const GgufFile& file, const std::string& name,
                                          uint64_t elems, size_t group_size, uint8_t bits,
                                          std::vector<uint16_t>& scales) {
  // A missing tensor is also a fatal task error here, not a returned one.
  auto info = find_gguf_tensor(file, name);
  if (!info.ok()) fail(info.error());
  // A tensor of another size would be read past its end by the conversion.
  ZELMOR_ASSERT_MSG((*info)->n_elements == elems, "Tensor {} has {} elements, expected {}", name,
                    (*info)->n_elements, elems);
  auto data = file.tensor_data(**info);
  if (!data.ok()) fail(fmt::format("Failed to dequant {}: {}", what, data.error()));
  // The scales come from the raw bytes before dequantization. They are empty unless the type,
  // group size and width allow an exact reuse.
  scales = gguf_block_scales((*info)->ggml_type, *data, group_size, bits);
  return dequant_or_fail(what, (*info)->ggml_type, *data, elems);
}

}  // namespace

// Caches with different group sizes get different files; nothing else goes into the name.
std::string cache_path_gguf_avx2(const std::string& cache_dir, size_t group_size) {
  return fmt::format("{}/experts_gguf_avx2_g{}.bin", cache_dir, group_size);
}

// Returns 8 for the float types and the listed 8- and 6-bit block types. Every other type,
// including any not listed, gets 4.
uint8_t gguf_type_width(GgmlType type) {
  switch (type) {
    case GgmlType::F32:
    case GgmlType::F16:
    case GgmlType::BF16:
    case GgmlType::Q8_0:
    case GgmlType::Q8_1:
    case GgmlType::Q6_K:
    case GgmlType::Q8_K:
      return 8;
    default:
      return 4;
  }
}

// Only these 4- and 8-bit block types count as exact. Float, 6-bit and all other types get an
// inexact warning in choose_gguf_widths.
bool gguf_type_exact(GgmlType type) {
  switch (type) {
    case GgmlType::Q4_0:
    case GgmlType::Q4_1:
    case GgmlType::Q4_K:
    case GgmlType::Q8_0:
    case GgmlType::Q8_1:
    case GgmlType::Q8_K:
      return true;
    default:
      return false;
  }
}

std::pair<uint8_t, uint8_t> choose_gguf_widths(const GgufFile& file, const ModelConfig& config, size_t layers) {
  const bool merged = detect_gguf_expert_layout(file) == GgufExpertLayout::Merged;
  uint8_t w13 = 4, w2 = 4;
  std::set<std::string> gate_types, down_types;
  std::set<GgmlType> gate_inexact, down_inexact;
  for (size_t m = 0; m < layers; ++m) {
    const size_t b = moe_decoder_layer(config, m);
    // Per-expert files are sampled at expert 0 only. Up is not read, because check_triple requires
    // up to have its gate's type.
    const auto names = merged ? gguf_merged_names(b) : gguf_expert_names(b, 0);
    for (int which : {0, 2}) {
      auto it = file.tensors().find(names[which]);
      // Absent tensors are skipped; streaming_build_cpu_cache_from_gguf checks presence before
      // calling this.
      if (it == file.tensors().end()) continue;
      const GgmlType t = it->second.ggml_type;
      uint8_t& bits = which == 0 ? w13 : w2;
      // The width only grows. One Q8_0 layer among Q4_K layers makes the projection INT8 in every
      // layer, since a single width per projection is returned.
      bits = std::max(bits, gguf_type_width(t));
      (which == 0 ? gate_types : down_types).insert(std::string(ggml_type_name(t)));
      if (!gguf_type_exact(t)) (which == 0 ? gate_inexact : down_inexact).insert(t);
    }
  }
  // Type sets become name sets, so the warnings come out one per type, in name order.
  auto by_name = [](const std::set<GgmlType>& s) {
    std::set<std::string> names;
    for (GgmlType t : s) names.insert(std::string(ggml_type_name(t)));
    return names;
  };
  for (const auto& t : by_name(gate_inexact))
    ZLOG(Weights, warn, "GGUF gate/up type {} will be rounded to INT{} (not an exact match)", t, w13);
  for (const auto& t : by_name(down_inexact))
    ZLOG(Weights, warn, "GGUF down type {} will be rounded to INT{} (not an exact match)", t, w2);
  ZLOG(Weights, info, "GGUF types: gate/up=[{}] → INT{}, down=[{}] → INT{}{}", joined(gate_types), w13,
       joined(down_types), w2, w13 != w2 ? " (mixed precision)" : "");
  return {w13, w2};
}

ExpertByteSizes cpu_expert_byte_sizes_mixed(size_t hidden, size_t inter, size_t group_size, uint8_t w13_bits,
                                            uint8_t w2_bits) {
  // Both widths are sized in full. The w13 fields come from the first size and the w2 fields from
  // the second.
  const ExpertByteSizes a = cpu_expert_byte_sizes(hidden, inter, group_size, w13_bits);
  const ExpertByteSizes b = cpu_expert_byte_sizes(hidden, inter, group_size, w2_bits);
  return {a.w13_packed, a.w13_scales, b.w2_packed, b.w2_scales};
}

std::optional<uint64_t> expected_gguf_cpu_cache_size(const ModelConfig& config, size_t group_size, size_t layers,
                                                     uint8_t w13_bits, uint8_t w2_bits) {
  // The header carries zero hash and source id plus the requested layer count, and cache_file_size
  // computes the size from it.
  CacheHeader h = cache_header_for(CacheKind::GgufCpu, config, group_size, 0, 0, w13_bits, w2_bits);
  h.layers = layers;
  return cache_file_size(CacheKind::GgufCpu, h);
}

std::vector<uint16_t> gguf_block_scales(GgmlType type, std::span<const uint8_t> bytes, size_t group_size,
                                        uint8_t bits) {
  // Q4_0 and Q8_0 blocks hold 32 values each.
  constexpr size_t kBlock = 32;
  size_t block_bytes = 0;
  // A Q4_0 block is a 2-byte f16 scale plus 16 bytes of nibbles (18 bytes). A Q8_0 block is 2 + 32
  // = 34 bytes, and is taken only at 8 bits because its codes span the full int8 range.
  if (type == GgmlType::Q4_0) block_bytes = 2 + kBlock / 2;
  if (type == GgmlType::Q8_0 && bits == 8) block_bytes = 2 + kBlock;
  // Returns empty when the type is not one of these, when the groups are not the 32-value blocks,
  // or when the bytes are not whole blocks.
  if (block_bytes == 0 || group_size != kBlock || bytes.size() % block_bytes != 0) return {};
  // Each block starts with its f16 scale d; the values are d*(q-8) or d*q.
  std::vector<uint16_t> out(bytes.size() / block_bytes);
  for (size_t b = 0; b < out.size(); ++b) {
    uint16_t d = 0;
    std::memcpy(&d, bytes.data() + b * block_bytes, 2);
    // The f16 to f32 step is exact; only the rounding to bf16 loses bits.
    out[b] = f32_to_bf16(f16_to_f32(d));
  }
  return out;
}

UnifiedExpertWeights gguf_expert_from_f32(std::span<const float> gate, std::span<const float> up,
                                          std::span<const float> down, size_t inter, size_t hidden,
                                          size_t group_size, uint8_t w13_bits, uint8_t w2_bits,
                                          const GgufBlockScales& scales) {
  ZELMOR_ASSERT(gate.size() == inter * hidden && up.size() == inter * hidden && down.size() == hidden * inter);
  ZELMOR_ASSERT((w13_bits == 4 || w13_bits == 8) && (w2_bits == 4 || w2_bits == 8));
  UnifiedExpertWeights out;
  out.hidden_size = hidden;
  out.intermediate_size = inter;
  out.group_size = group_size;
  out.w13_bits = w13_bits;
  out.w2_bits = w2_bits;
  fill_w13(gate, up, scales, inter, hidden, group_size, w13_bits, out);
  // Down takes only the third scale vector; fill_w13 reads the first two.
  fill_w2(down, scales[2], inter, hidden, group_size, w2_bits, out);
  return out;
}

namespace {

// A GGUF file's experts, dequantized and converted expert by expert.
class GgufLayerSource final : public ExpertLayerSource {
 public:
  // elems_ is H x I, the element count of one projection of one expert.
  GgufLayerSource(const GgufFile& file, const ModelConfig& c, GgufExpertLayout layout, size_t gs, uint8_t w13_bits,
                  uint8_t w2_bits)
      : file_(file), c_(c), merged_(layout == GgufExpertLayout::Merged), gs_(gs), w13_(w13_bits), w2_(w2_bits),
        elems_(static_cast<uint64_t>(c.hidden_size) * c.moe_intermediate_size) {}

  // Blocks with a NaN or infinite scale end the build here, on the loading
  // thread, before any expert of the layer converts.
  Result<void> read_layer(size_t m) override {
    // convert reads block_, so read_layer(m) must run before convert for that layer's experts.
    block_ = moe_decoder_layer(c_, m);
    if (!merged_) {
      // Per-expert tensors are looked up and scale-checked for every expert but not kept; convert
      // looks them up again by name.
      for (size_t e = 0; e < c_.n_routed_experts; ++e) {
        const auto names = gguf_expert_names(block_, e);
        auto found = find_gguf_tensors(file_, names);
        if (!found.ok()) return Error{found.error()};
        // Passing false gives an expert byte size of 0, so an error names only the block within
        // that expert's tensor.
        if (auto r = check_gguf_scales_finite(names, *found, false, elems_); !r.ok()) return r;
      }
      return {};
    }
    const auto names = gguf_merged_names(block_);
    auto found = find_gguf_tensors(file_, names);
    if (!found.ok()) return Error{found.error()};
    // Merged tensors are checked with the per-expert byte size, so an error names both the expert
    // and the block inside it.
    if (auto r = check_gguf_scales_finite(names, *found, true, elems_); !r.ok()) return r;
    // Kept so that convert can slice each expert out of the same mapped bytes.
    tensors_ = *found;
    return {};
  }

  UnifiedExpertWeights convert(size_t e) override {
    const size_t H = c_.hidden_size, I = c_.moe_intermediate_size;
    if (merged_) {
      static constexpr const char* kWhat[3] = {"gate", "up", "down"};
      std::array<std::vector<float>, 3> v;
      GgufBlockScales scales;
      for (int k = 0; k < 3; ++k) {
        const GgmlType t = tensors_.info[k]->ggml_type;
        // Expert e's bytes start at e times gguf_expert_bytes. For Q4_0 with H=I=64, 4096 values
        // make 128 blocks of 18 bytes, or 2304 bytes, so expert 2 starts at byte 4608.
        const auto slice = gguf_expert_slice(tensors_.data[k], e, gguf_expert_bytes(t, elems_));
        // Gate and up take their scales at the w13 width, down at the w2 width.
        scales[k] = gguf_block_scales(t, slice, gs_, k < 2 ? w13_ : w2_);
        v[k] = dequant_or_fail(kWhat[k], t, slice, elems_);
      }
      return gguf_expert_from_f32(v[0], v[1], v[2], I, H, gs_, w13_, w2_, scales);
    }
    // Per-expert layout: the three tensors are found by name, size-checked, and dequantized one by
    // one.
    const auto names = gguf_expert_names(block_, e);
    GgufBlockScales scales;
    const auto gate = dequant_tensor_or_fail("gate", file_, names[0], elems_, gs_, w13_, scales[0]);
    const auto up = dequant_tensor_or_fail("up", file_, names[1], elems_, gs_, w13_, scales[1]);
    const auto down = dequant_tensor_or_fail("down", file_, names[2], elems_, gs_, w2_, scales[2]);
    return gguf_expert_from_f32(gate, up, down, I, H, gs_, w13_, w2_, scales);
  }

  Result<UnifiedExpertWeights> shared(size_t m) override {
    // The shared block is a single expert of width n_shared x I. For example, 2 x 1408 gives 2816.
    const size_t b = moe_decoder_layer(c_, m), is = c_.n_shared_experts * c_.moe_intermediate_size;
    const uint64_t shared_elems = static_cast<uint64_t>(c_.hidden_size) * is;
    const auto names = file_.find_shared_expert_tensors(b);
    if (!names) return make_error("Missing shared expert tensors for layer {}", b);
    std::array<std::vector<float>, 3> v;
    GgufBlockScales scales;
    for (int k = 0; k < 3; ++k) {
      auto info = find_gguf_tensor(file_, (*names)[k], "Missing shared tensor: {}");
      if (!info.ok()) return Error{info.error()};
      // A tensor of another size would fail the size assertions in gguf_expert_from_f32, so it is
      // reported as an error here.
      if ((*info)->n_elements != shared_elems)
        return make_error("Tensor {} has {} elements, expected {}", (*names)[k], (*info)->n_elements, shared_elems);
      // The finite-scale check and the block scales both need the raw bytes, and are skipped when
      // those cannot be read.
      if (auto bytes = file_.tensor_data(**info); bytes.ok())
        if (auto r = check_gguf_scales_finite((*names)[k], (*info)->ggml_type, *bytes); !r.ok()) return Error{r.error()};
      auto values = file_.dequantize_tensor(**info);
      if (!values.ok()) return Error{values.error()};
      v[k] = std::move(values).value();
      if (auto bytes = file_.tensor_data(**info); bytes.ok())
        scales[k] = gguf_block_scales((*info)->ggml_type, *bytes, gs_, k < 2 ? w13_ : w2_);
    }
    return gguf_expert_from_f32(v[0], v[1], v[2], is, c_.hidden_size, gs_, w13_, w2_, scales);
  }

  // Always an error: the shared blocks of this cache are never gated.
  Result<std::vector<uint16_t>> shared_gate(size_t) override {
    return make_error("GGUF shared experts are not gated");
  }

 private:
  const GgufFile& file_;
  const ModelConfig& c_;
  bool merged_;
  size_t gs_;
  uint8_t w13_, w2_;
  uint64_t elems_;
  // Zero until read_layer sets it.
  size_t block_ = 0;
  // Filled only in the merged layout.
  GgufTensorTriple tensors_;  // the layer's merged tensors
};

}  // namespace

Result<std::pair<uint8_t, uint8_t>> streaming_build_cpu_cache_from_gguf(const std::string& gguf_path,
                                                                        const ModelConfig& config, size_t group_size,
                                                                        size_t layers, const std::string& path,
                                                                        uint64_t config_hash,
                                                                        const CancelCheck& cancelled,
                                                                        const ProgressFn& progress) {
  const size_t L = layers, H = config.hidden_size, I = config.moe_intermediate_size;
  ZLOG(Weights, info, "Building GGUF→AVX2 CPU cache: {} MoE layers → {}", L, path);
  log_memory_usage("before streaming_build_cpu_cache_from_gguf");
  const auto t0 = Clock::now();
  auto opened = GgufFile::open(gguf_path);
  if (!opened.ok()) return Error{opened.error()};
  const GgufFile& file = *opened;

  // Every tensor the conversion reads, checked before anything is: no file
  // content can fault a conversion task.
  const GgufExpertLayout layout = detect_gguf_expert_layout(file);
  // Every tensor the conversion will read is checked under Convert rules before any is
  // dequantized.
  auto checked = check_gguf_expert_tensors(file, config, layout, 0, L, GgufExpertUse::Convert);
  if (!checked.ok()) return Error{checked.error()};
  // The widths are chosen after the check, so every gate and down tensor they sample is known to
  // exist.
  const auto [w13_bits, w2_bits] = choose_gguf_widths(file, config, L);
  // The quantizers need whole groups and whole INT4 words in every row.
  const size_t is = config.n_shared_experts * I;
  // Shared width is checked too. It is 0 without shared experts and passes. Values below 2^31 keep
  // every row-by-column product far below 2^64.
  for (size_t d : {H, I, is})
    if (group_size == 0 || d % group_size != 0 || d % 8 != 0 || d >= kMaxDim)
      return make_error("GGUF CPU cache: dimension {} is not a multiple of group size {} and 8", d, group_size);

  CacheBuildPlan plan;
  plan.kind = CacheKind::GgufCpu;
  plan.header = cache_header_for(CacheKind::GgufCpu, config, group_size, config_hash, gguf_source_id(file, gguf_path),
                                 w13_bits, w2_bits);
  plan.header.layers = L;
  plan.path = path;
  // This builder's own temporary: a second builder never writes into it.
  plan.temp_path = fmt::format("{}.tmp.{}", path, ::getpid());
  plan.progress_label = "building CPU cache";
  plan.cancelled = cancelled;
  plan.progress = progress;
  GgufLayerSource source(file, config, layout, group_size, w13_bits, w2_bits);
  // The builder calls the source's read_layer, convert and shared methods to produce each layer.
  auto built = build_expert_cache_file(plan, source);
  if (!built.ok()) return Error{built.error()};
  // Assigning an error releases the GgufFile. Nothing reads file or source after this point.
  opened = Error{""};  // closes the GGUF mapping
  ::malloc_trim(0);

  const double gb = static_cast<double>(*built) / 1e9;
  const double secs = seconds_since(t0);
  // The secs > 0 guard keeps the rate finite for an instant build.
  ZLOG(Weights, info, "GGUF→AVX2 cache built: {:.1f} GB in {:.1f}s ({:.1f} GB/s), w13=INT{}, w2=INT{}", gb, secs,
       secs > 0 ? gb / secs : 0.0, w13_bits, w2_bits);
  log_memory_usage("after streaming_build_cpu_cache_from_gguf");
  return std::pair<uint8_t, uint8_t>{w13_bits, w2_bits};
}

Result<LoadedGgufCache> load_gguf_cpu_cache(const std::string& path, const ModelConfig& config, size_t group_size,
                                            size_t start, size_t count, uint64_t config_hash,
                                            const ExpertFinish& finish, std::optional<uint64_t> source_id) {
  // The expected header uses widths 4 and 4 and source id 0 when none is given. The last field
  // records whether a source id was given at all.
  const CacheExpect want{CacheKind::GgufCpu,
                         cache_header_for(CacheKind::GgufCpu, config, group_size, config_hash, source_id.value_or(0),
                                          4, 4),
                         true, source_id.has_value()};
  auto loaded = load_expert_cache(path, want, start, count, finish);
  if (!loaded.ok()) return Error{loaded.error()};
  // The widths are copied out before the loaded value is moved.
  const uint8_t w13 = loaded->w13_bits, w2 = loaded->w2_bits;
  return LoadedGgufCache{std::move(loaded).value(), w13, w2};
}

}  // namespace zelmor
