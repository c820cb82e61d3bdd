/*
 * Turns safetensors shards into quantized routed experts for the cache builders. open_build_shards
 * reads the index, detects how the experts are named, checks the expert count, and opens only the
 * shards that hold the MoE layers being built. load_layer_experts dispatches on the source. MXFP4
 * and fused bf16 layers go to their own loaders. Per-expert tensors are loaded in parallel on the
 * pool, either keeping pre-quantized INT4 codes or reading bf16 (or FP8 decoded to f32) and
 * quantizing it. The dimension and shape checks reject configs and tensors that the quantizers or
 * the Marlin layout cannot take. layer_expert_tensor_names mirrors that dispatch to produce the
 * names used for read-ahead and page release.
 */
#include "weights/expert_loading.hpp"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/log.hpp"
#include "common/mapped_file.hpp"
#include "numa/worker_pool.hpp"
#include "weights/expert_names.hpp"
#include "weights/fp8_source.hpp"
#include "weights/fused_experts.hpp"
#include "weights/marlin/marlin_repack.hpp"
#include "weights/mxfp4.hpp"
#include "weights/prequant.hpp"

namespace zelmor {

Result<BuildShards> open_build_shards(const std::string& model_dir, const ModelConfig& config, size_t total_layers,
                                      std::string_view wording) {
  BuildShards out;
  auto index = read_model_safetensors_index(model_dir);
  if (!index.ok()) return Error{index.error()};
  out.index = std::move(*index);
  // Before anything scales with the configured expert count.
  auto naming = detect_expert_layout(out.index);
  if (!naming.ok()) return Error{naming.error()};
  // The expert count is checked only when at least one layer is being built. The first MoE decoder
  // layer's experts are compared against config.n_routed_experts.
  if (total_layers > 0 && moe_layer_count(config) > 0) {
    auto counted = check_expert_count(out.index, *naming, moe_decoder_layer(config, 0), config.n_routed_experts);
    if (!counted.ok()) return Error{counted.error()};
  }

  // A shard is needed only if it holds a tensor whose layer number maps to a MoE index below
  // total_layers. Tensors with no layer number, or in dense layers, never make a shard needed,
  // though they still count toward `distinct`.
  std::set<std::string> needed, distinct;  // sorted by name
  for (const auto& [name, shard] : out.index.weight_map) {
    distinct.insert(shard);
    auto layer = parse_layer_number(name);
    if (!layer) continue;
    auto m = moe_layer_index(config, *layer);
    if (m && *m < total_layers) needed.insert(shard);
  }
  ZLOG(Weights, info, "Opening {}/{} safetensors shards{}", needed.size(), distinct.size(), wording);
  size_t opened = 0;
  // Shards are opened in name order. The first one that fails to open ends the call, and the
  // shards already opened go with `out`.
  for (const auto& shard : needed) {
    const std::string path = model_dir + "/" + shard;
    auto st = MmapSafetensors::open(path);
    if (!st.ok()) return make_error("Failed to open {}: {}", path, st.error().message());
    out.shards.emplace(shard, std::move(*st));
    ++opened;
    if (opened % 10 == 0 || opened == needed.size())
      ZLOG(Weights, info, "  Opened {}/{} shards", opened, needed.size());
  }

  auto format = read_checkpoint_format(model_dir);
  if (!format.ok()) return Error{format.error()};
  out.format = std::move(*format);
  out.naming = std::move(*naming);
  out.prefix = out.naming.prefix;
  return out;
}

namespace {

// A weight matrix as stored (bf16, borrowed from the shard) or decoded from
// FP8 blocks to f32.
struct WeightMatrix {
  // Exactly one representation holds data: the borrowed bf16 span when the tensor is stored as
  // bf16, or the owned f32 values when it was decoded from FP8.
  std::span<const uint16_t> bf16;  // [rows][cols], empty when decoded
  std::vector<float> f32;          // [rows][cols] when decoded
  size_t rows = 0;
  size_t cols = 0;
};

Result<WeightMatrix> read_weight_matrix(const std::string& name, const SafetensorsIndex& index,
                                        const OpenShards& shards, Fp8BlockSize fp8) {
  auto it = index.weight_map.find(name);
  if (it == index.weight_map.end()) return make_error("Tensor not found in index: {}", name);
  auto shard = shards.find(it->second);
  if (shard == shards.end()) return make_error("Shard not loaded: {}", it->second);
  const TensorInfo* info = shard->second.find(name);
  if (!info) return make_error("Tensor not in shard: {}", name);
  if (info->shape.size() != 2)
    return make_error("Failed to read {}: expected 2 dimensions, got {}", name, info->shape.size());
  WeightMatrix m;
  // For FP8, rows and columns come from the decoded result rather than from the stored shape.
  if (is_fp8_dtype(info->dtype)) {
    auto d = load_fp8_matrix(name, index, shards, fp8);
    if (!d.ok()) return Error{d.error()};
    m.f32 = std::move(d->values);
    m.rows = d->rows;
    m.cols = d->cols;
    return m;
  }
  m.rows = info->shape[0];
  m.cols = info->shape[1];
  // The span points into the shard's mapping, so it is valid only while the shards stay open.
  auto view = load_typed_tensor<uint16_t>(name, index, shards);
  if (!view.ok()) return Error{view.error()};
  m.bf16 = *view;
  return m;
}

// The quantizers treat these as preconditions; here they come from a file.
Result<void> check_quantizable(const std::string& name, const WeightMatrix& m, size_t group_size, uint32_t num_bits) {
  // Every group must be whole, and INT4 also needs columns in multiples of 8. For example, 2048
  // columns with group 128 pass, but 100 columns with group 50 fail at 4 bits because 100 % 8 = 4.
  if (group_size == 0 || m.cols % group_size != 0 || (num_bits == 4 && m.cols % 8 != 0))
    return make_error("Cannot quantize {}: {}x{} with group_size {} (INT{})", name, m.rows, m.cols, group_size,
                      num_bits);
  return {};
}

QuantWeight quantize_matrix(const WeightMatrix& m, size_t group_size, uint32_t num_bits) {
  // A zero-sized matrix takes the bf16 branch with an empty span, because the f32 branch is chosen
  // only for an empty span over a non-empty shape.
  const bool decoded = m.bf16.empty() && m.rows * m.cols != 0;
  // Any bit width other than 4 is quantized to INT8.
  if (num_bits == 4)
    return decoded ? quantize_int4_f32(m.f32, m.rows, m.cols, group_size)
                   : quantize_int4(m.bf16, m.rows, m.cols, group_size);
  return decoded ? quantize_int8_f32(m.f32, m.rows, m.cols, group_size)
                 : quantize_int8(m.bf16, m.rows, m.cols, group_size);
}

}  // namespace

Result<ExpertWeights> load_and_quantize_expert(std::string_view base, const SafetensorsIndex& index,
                                               const OpenShards& shards, size_t group_size, uint32_t num_bits,
                                               Fp8BlockSize fp8) {
  // Uses the per-expert layout's projection names.
  return load_and_quantize_expert(base, projection_names(ExpertLayout::PerExpert), index, shards, group_size,
                                  num_bits, fp8);
}

Result<ExpertWeights> load_and_quantize_expert(std::string_view base, const ProjectionNames& proj,
                                               const SafetensorsIndex& index, const OpenShards& shards,
                                               size_t group_size, uint32_t num_bits, Fp8BlockSize fp8) {
  const char* kProjections[3] = {proj.gate, proj.up, proj.down};
  ExpertWeights out;
  QuantWeight* dst[3] = {&out.gate, &out.up, &out.down};
  // Projections are handled in the order gate, up, down. The first one that fails to read or check
  // returns an error, and the projections already quantized are discarded.
  for (int p = 0; p < 3; ++p) {
    const std::string name = fmt::format("{}.{}.weight", base, kProjections[p]);
    auto m = read_weight_matrix(name, index, shards, fp8);
    if (!m.ok()) return Error{m.error()};
    auto ok = check_quantizable(name, *m, group_size, num_bits);
    if (!ok.ok()) return Error{ok.error()};
    *dst[p] = quantize_matrix(*m, group_size, num_bits);
  }
  return out;
}

size_t adjust_group_size(size_t requested, size_t min_dim) {
  size_t gs = requested;
  while (gs > 32 && min_dim % gs != 0) gs /= 2;
  return gs;
}

Result<void> check_expert_dims(const ModelConfig& config, size_t group_size, uint32_t num_bits, bool marlin) {
  const size_t H = config.hidden_size, I = config.moe_intermediate_size;
  // A model with no experts is refused before any divisibility test can divide by a zero
  // dimension.
  if (H == 0 || I == 0 || config.n_routed_experts == 0)
    return make_error("Model has no experts to cache: hidden={}, intermediate={}, experts={}", H, I,
                      config.n_routed_experts);
  if (group_size == 0 || H % group_size != 0 || I % group_size != 0)
    return make_error("group_size={} does not divide hidden={} and intermediate={}", group_size, H, I);
  if (num_bits == 4 && (H % 8 != 0 || I % 8 != 0))
    return make_error("INT4 experts need hidden={} and intermediate={} to be multiples of 8", H, I);
  const size_t shared_inter = shared_intermediate_size(config);
  // shared_intermediate_size reports an overflowing shared width as SIZE_MAX.
  if (shared_inter == SIZE_MAX) return make_error("Shared block of {} x {} is too large", config.n_shared_experts, I);
  // The shared block must meet the same group and INT4 rules as the routed experts.
  if (shared_inter > 0 && (shared_inter % group_size != 0 || (num_bits == 4 && shared_inter % 8 != 0)))
    return make_error("group_size={} does not divide the shared block's intermediate={}", group_size, shared_inter);
  if (marlin) {
    // Both dimensions must be multiples of 16, 2 × inter a multiple of 64, and the padded w2 width
    // a multiple of 64. For example, H = 4096 and I = 1408 meet the first two, since 2816 = 64 ×
    // 44.
    auto tiles = [&](size_t inter) {
      return H % 16 == 0 && inter % 16 == 0 && (2 * inter) % 64 == 0 && marlin_w2_padded_n(H, inter) % 64 == 0;
    };
    if (!tiles(I)) return make_error("Marlin layout needs hidden={} and intermediate={} to tile by 16x64", H, I);
    if (shared_inter > 0 && !tiles(shared_inter))
      return make_error("Marlin layout cannot tile the shared block of intermediate {}", shared_inter);
  }
  return {};
}

Result<void> check_expert_shape(const ExpertWeights& w, size_t hidden, size_t inter, size_t group_size,
                                uint32_t num_bits, std::string_view what) {
  struct P {
    const QuantWeight* q;
    const char* name;
    size_t rows, cols;
  } parts[3] = {{&w.gate, "gate", inter, hidden}, {&w.up, "up", inter, hidden}, {&w.down, "down", hidden, inter}};
  for (const auto& p : parts) {
    const bool bits_ok = num_bits == 4 ? p.q->is_int4() : p.q->is_int8();
    // Bit width, both dimensions and group size must all match. The first projection that differs
    // is reported with both its actual and its expected shape.
    if (!bits_ok || p.q->rows() != p.rows || p.q->cols() != p.cols || p.q->group_size() != group_size)
      return make_error("{} {}: {}x{} g{}, expected {}x{} g{} INT{}", what, p.name, p.q->rows(), p.q->cols(),
                        p.q->group_size(), p.rows, p.cols, group_size, num_bits);
  }
  return {};
}

std::string shared_block_base_name(const ModelConfig& config, std::string_view prefix, size_t layer) {
  return shared_expert_gated(config) ? gated_shared_expert_base_name(prefix, layer)
                                     : shared_expert_base_name(prefix, layer);
}

Result<std::vector<uint16_t>> load_shared_expert_gate(std::string_view prefix, size_t layer, size_t hidden,
                                                      const SafetensorsIndex& index, const OpenShards& shards) {
  const std::string name = shared_expert_gate_name(prefix, layer);
  auto view = load_typed_tensor<uint16_t>(name, index, shards);
  if (!view.ok()) return Error{view.error()};
  // The tensor must hold exactly H values. They are copied out of the mapping, so the result
  // outlives the shards.
  if (view->size() != hidden)
    return make_error("Failed to read {}: expected {} values (1 x hidden), got {}", name, hidden, view->size());
  return std::vector<uint16_t>(view->begin(), view->end());
}

Result<void> check_shared_block_present(const BuildShards& src, const ModelConfig& config, size_t layer) {
  // A config that declares no shared block has nothing to check.
  if (shared_intermediate_size(config) == 0) return {};
  const std::string base = shared_block_base_name(config, src.prefix, layer);
  std::vector<std::string> wanted = {base + ".gate_proj.weight", base + ".up_proj.weight", base + ".down_proj.weight"};
  if (shared_expert_gated(config)) wanted.push_back(shared_expert_gate_name(src.prefix, layer));
  for (const auto& name : wanted) {
    if (src.index.weight_map.find(name) == src.index.weight_map.end()) {
      // The error names the config field that declared the block: shared_expert_intermediate_size
      // when gated, n_shared_experts otherwise.
      if (shared_expert_gated(config))
        return make_error("Config declares shared_expert_intermediate_size={} but {} is missing",
                          config.shared_expert_intermediate_size, name);
      return make_error("Config declares n_shared_experts={} but {} is missing", config.n_shared_experts, name);
    }
  }
  return {};
}

Result<std::vector<ExpertWeights>> load_layer_experts(const BuildShards& src, ExpertSourceFormat format,
                                                      const ModelConfig& config, size_t layer, size_t group_size,
                                                      uint32_t num_bits) {
  // MXFP4 is checked before the layout, so an MXFP4 source never reaches the fused bf16 loader.
  if (format == ExpertSourceFormat::Mxfp4)
    return load_mxfp4_layer_experts(layer, src.prefix, src.index, src.shards, config, group_size, num_bits);
  if (src.naming.layout == ExpertLayout::FusedBf16)
    return load_fused_layer_experts(fused_experts_base_name(src.prefix, layer), src.index, src.shards, config,
                                    src.format.fused_interleaved, group_size, num_bits);

  // Experts are independent: each task quantizes its own.
  const size_t E = config.n_routed_experts;
  // Every path of the task emplaces either a value or an error, so each slot is filled before the
  // loop below dereferences it.
  std::vector<std::optional<Result<ExpertWeights>>> loaded(E);
  // Codes are kept only when the INT4 source is also being cached at 4 bits. Any other width reads
  // the source through load_and_quantize_expert instead.
  const bool keep_codes = format == ExpertSourceFormat::PrequantInt4 && num_bits == 4;
  const ProjectionNames proj = projection_names(src.naming.layout);
  pool::for_each_index(E, [&](size_t e) {
    const std::string base = expert_base_name(src.naming, layer, e);
    if (!keep_codes) {
      loaded[e].emplace(
          load_and_quantize_expert(base, proj, src.index, src.shards, group_size, num_bits, src.format.fp8_block));
      return;
    }
    static constexpr const char* kProjections[3] = {"gate_proj", "up_proj", "down_proj"};
    ExpertWeights w;
    QuantWeight* dst[3] = {&w.gate, &w.up, &w.down};
    for (int p = 0; p < 3; ++p) {
      auto q = load_prequantized_weight(base, kProjections[p], src.index, src.shards, group_size);
      if (!q.ok()) {
        loaded[e].emplace(Error{q.error()});
        return;
      }
      *dst[p] = std::move(*q);
    }
    loaded[e].emplace(std::move(w));
  });
  std::vector<ExpertWeights> out;
  out.reserve(E);
  // Errors are reported in expert order: the lowest-numbered failing expert wins, whichever task
  // failed first.
  for (auto& r : loaded) {
    if (!r->ok()) return Error{r->error()};
    out.push_back(std::move(r->value()));
  }
  return out;
}

std::vector<std::string> layer_expert_tensor_names(const BuildShards& src, ExpertSourceFormat format,
                                                   const ModelConfig& config, size_t layer, uint32_t num_bits) {
  std::vector<std::string> names;
  // This follows the same dispatch order as load_layer_experts: MXFP4 first, then the fused
  // layout, then per-expert tensors.
  if (format != ExpertSourceFormat::Mxfp4 && src.naming.layout == ExpertLayout::FusedBf16) {
    const std::string base = fused_experts_base_name(src.prefix, layer);
    return {base + ".gate_up_proj", base + ".down_proj"};
  }
  if (format == ExpertSourceFormat::Mxfp4) {
    // An MXFP4 layer has four tensors, its blocks and scales for gate_up and down, built from the
    // prefix rather than from the detected naming.
    const std::string base = fmt::format("{}.layers.{}.mlp.experts", src.prefix, layer);
    for (const char* t : {".gate_up_proj_blocks", ".gate_up_proj_scales", ".down_proj_blocks", ".down_proj_scales"})
      names.push_back(base + t);
    return names;
  }
  const ProjectionNames proj = projection_names(src.naming.layout);
  const std::string kBf16[] = {std::string(proj.gate) + ".weight", std::string(proj.up) + ".weight",
                               std::string(proj.down) + ".weight"};
  static constexpr const char* kPrequant[] = {"gate_proj.weight_packed", "gate_proj.weight_scale",
                                              "up_proj.weight_packed",   "up_proj.weight_scale",
                                              "down_proj.weight_packed", "down_proj.weight_scale"};
  // This must match keep_codes in load_layer_experts so that the names are the tensors that loader
  // actually reads: six per expert when codes are kept, three otherwise.
  const bool prequant = format == ExpertSourceFormat::PrequantInt4 && num_bits == 4;
  for (size_t e = 0; e < config.n_routed_experts; ++e) {
    const std::string base = expert_base_name(src.naming, layer, e);
    if (prequant) {
      for (const char* t : kPrequant) names.push_back(base + "." + t);
    } else {
      for (const auto& t : kBf16) names.push_back(base + "." + t);
    }
  }
  return names;
}

void prefetch_tensors(const BuildShards& src, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto shard = shard_for_tensor(name, src.index, src.shards);
    // A name whose shard cannot be found is skipped.
    if (shard.ok()) (*shard)->prefetch_tensor(name);
  }
}

void release_tensor_pages(const BuildShards& src, const std::vector<std::string>& names) {
  const size_t page = page_size();
  for (const auto& name : names) {
    auto shard = shard_for_tensor(name, src.index, src.shards);
    if (!shard.ok()) continue;
    auto bytes = (*shard)->tensor_data(name);
    if (!bytes.ok() || bytes->empty()) continue;
    // Only whole pages of this tensor: neighbours stay mapped.
    const auto begin = reinterpret_cast<uintptr_t>(bytes->data());
    // The start is rounded up and the end rounded down to page boundaries. For example, with
    // 4096-byte pages, a tensor at 0x1010 of 0x3000 bytes gives 0x2000 to 0x4000, one page. A
    // tensor lying within a single page gives an empty range and is skipped.
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = (begin + bytes->size()) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

}  // namespace zelmor
