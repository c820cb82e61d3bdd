// Expert-level loading shared by the two cache builders: opening the shards a
// build needs, quantizing one bf16 expert, loading a whole layer from any
// source kind, and the read-ahead / release of a layer's source pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault.hpp"
#include "weights/checkpoint_format.hpp"
#include "weights/expert_names.hpp"
#include "weights/expert_source_format.hpp"
#include "weights/expert_weights.hpp"
#include "weights/model_config.hpp"
#include "weights/safetensors_io/tensor_loaders.hpp"

namespace zelmor {

// The index, the shards holding the build's layers, and the expert prefix.
struct BuildShards {
  SafetensorsIndex index;
  OpenShards shards;
  std::string prefix;
  ExpertNaming naming;  // prefix and layout of the routed experts
  CheckpointFormat format;  // config.json's family and quantization_config
};

// Opens the shards holding tensors of the first total_layers MoE layers'
// decoder layers, sorted by name. The record logged is
// "Opening {needed}/{distinct} safetensors shards" followed by `wording`.
Result<BuildShards> open_build_shards(const std::string& model_dir, const ModelConfig& config, size_t total_layers,
                                      std::string_view wording);

// gate, up and down of "{base}.{proj}.weight" from bf16 (or FP8 with block
// scales of `fp8`, decoded to f32), INT4 when num_bits is 4 and INT8
// otherwise. The first failing projection ends the expert.
Result<ExpertWeights> load_and_quantize_expert(std::string_view base, const SafetensorsIndex& index,
                                               const OpenShards& shards, size_t group_size, uint32_t num_bits,
                                               Fp8BlockSize fp8 = {});
// The same with the layout's projection names ("{base}.w1.weight", ...).
Result<ExpertWeights> load_and_quantize_expert(std::string_view base, const ProjectionNames& proj,
                                               const SafetensorsIndex& index, const OpenShards& shards,
                                               size_t group_size, uint32_t num_bits, Fp8BlockSize fp8 = {});

// Where a layer's shared block lives: "mlp.shared_experts" or, for a gated
// shared expert, "mlp.shared_expert"; the config decides which is expected.
std::string shared_block_base_name(const ModelConfig& config, std::string_view prefix, size_t layer);

// The gate vector of a gated shared expert: [H] bf16 from a [1, H] tensor.
Result<std::vector<uint16_t>> load_shared_expert_gate(std::string_view prefix, size_t layer, size_t hidden,
                                                      const SafetensorsIndex& index, const OpenShards& shards);

// Refuses a config that declares a shared block the index does not hold.
Result<void> check_shared_block_present(const BuildShards& src, const ModelConfig& config, size_t layer);

// Halves `requested` while it is above 32 and does not divide `min_dim`.
size_t adjust_group_size(size_t requested, size_t min_dim);

// Checks that experts (and shared blocks of n_shared * I) of the config can be
// quantized with `group_size` and, for `marlin`, tile into the Marlin layout.
Result<void> check_expert_dims(const ModelConfig& config, size_t group_size, uint32_t num_bits, bool marlin);

// Checks one loaded expert against the expected shape, so a model whose
// tensors disagree with its config ends in an error instead of a bad file.
Result<void> check_expert_shape(const ExpertWeights& w, size_t hidden, size_t inter, size_t group_size,
                                uint32_t num_bits, std::string_view what);

// The E routed experts of decoder layer `layer`, in expert order.
// Pre-quantized INT4 sources keep their codes when num_bits is 4 and are read
// as bf16 (load_and_quantize_expert) otherwise.
Result<std::vector<ExpertWeights>> load_layer_experts(const BuildShards& src, ExpertSourceFormat format,
                                                      const ModelConfig& config, size_t layer, size_t group_size,
                                                      uint32_t num_bits);

// Source tensors of one layer's routed experts, for read-ahead and release.
std::vector<std::string> layer_expert_tensor_names(const BuildShards& src, ExpertSourceFormat format,
                                                   const ModelConfig& config, size_t layer, uint32_t num_bits);

// Read-ahead (MADV_WILLNEED) of the named tensors; unknown names are ignored.
void prefetch_tensors(const BuildShards& src, const std::vector<std::string>& names);

// Drops the mapped pages lying wholly inside the named tensors, so a build's
// resident size holds one source layer at a time. The page cache keeps them.
void release_tensor_pages(const BuildShards& src, const std::vector<std::string>& names);

}  // namespace zelmor
