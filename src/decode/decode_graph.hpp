// The decode graph record: the layers of one model (attention of one of three
// kinds plus an MLP part), the per-layer host addresses of one request's
// caches and states, the graph-owned scratch, settings and timers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "decode/kv_cache.hpp"
#include "moe/batch_scratch.hpp"
#include "moe/expert_scratch.hpp"
#include "moe/gguf_scratch.hpp"
#include "moe/group_limit.hpp"
#include "weights/weight_store.hpp"

namespace zelmor {

// Grouped-query attention.
struct GqaAttention {
  size_t q_proj = 0, k_proj = 0, v_proj = 0, o_proj = 0;  // weight ids
  std::optional<std::vector<float>> q_norm;  // [nh*hd] per head, else one shared [hd]
  std::optional<std::vector<float>> k_norm;  // [nkv*hd] per head, else one shared [hd]
  size_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
  float sm_scale = 1.0f;
  bool gated = false;
  // Off unless given: gpt_oss-style models need all three.
  std::optional<std::vector<float>> sinks;  // [nh] per-head logit that joins every softmax
  size_t sliding_window = 0;                // attend to the last N positions only; 0 = all
  std::optional<std::vector<float>> q_bias, k_bias, v_bias, o_bias;  // [rows of the projection]
  bool qk_norm_whole = false;       // q/k norms over all heads at once ([nh*hd], [nkv*hd]), not per head
  bool qk_norm_after_rope = false;  // q/k norms on the rotated vectors
  bool rope = true;                 // false: q and k are not rotated (a no-rope layer)
};

// Gated DeltaNet linear attention.
struct LinearAttention {
  std::vector<float> conv_weight;  // [conv_dim][kd]
  std::vector<float> a_log;        // [nv]
  std::vector<float> dt_bias;      // [nv]
  std::vector<float> norm_weight;  // [nv][dv]
  size_t in_proj_qkvz = 0, in_proj_ba = 0, out_proj = 0;  // weight ids
  size_t nk = 0, nv = 0, dk = 0, dv = 0, hr = 0, kernel_dim = 0;
  size_t conv_dim = 0;  // 2*nk*dk + nv*dv
  float scale = 1.0f;
};

// Multi-head latent attention in absorbed form.
struct MlaAttention {
  std::optional<size_t> q_proj, q_a_proj, q_b_proj;  // weight ids
  std::optional<std::vector<float>> q_a_norm;        // [rows of q_a_proj]
  size_t kv_a_proj = 0, o_proj = 0;                  // weight ids
  std::vector<float> kv_a_norm;                      // [>= kv_lora_rank]
  std::vector<float> w_kc;                           // [nh][qk_nope_dim][kv_lora_rank]
  std::vector<float> w_vc;                           // [nh][v_head_dim][kv_lora_rank]
  std::vector<float> rope_cos, rope_sin;             // [rope_max_seq][qk_rope_dim/2]
  size_t rope_max_seq = 0;
  size_t num_heads = 0, kv_lora_rank = 0, qk_nope_dim = 0, qk_rope_dim = 0, v_head_dim = 0;
  float sm_scale = 1.0f;
};

using DecodeAttention = std::variant<GqaAttention, MlaAttention, LinearAttention>;

struct DenseMlp {
  size_t gate_proj = 0, up_proj = 0, down_proj = 0;  // weight ids
};

struct MoeMlp {
  size_t route_id = 0;
  size_t moe_layer_idx = 0;               // layer of the engine's expert store
  std::optional<size_t> shared_gate_up;  // [2I x H]: gate rows, then up rows
  std::optional<size_t> shared_down;     // [H x I]
  std::optional<size_t> shared_gate;     // [1 x H]
};

// monostate: no MLP set yet.
using DecodeMlp = std::variant<std::monostate, DenseMlp, MoeMlp>;

struct DecodeLayer {
  size_t input_norm_id = 0;
  size_t post_attn_norm_id = 0;
  DecodeAttention attn;
  DecodeMlp mlp{};
};

// Graph-wide rotary tables of the GQA layers: host memory, not copied.
struct RopeTables {
  uint64_t cos_ptr = 0, sin_ptr = 0;  // [max_seq][half_dim] f32 each
  size_t half_dim = 0;
  size_t max_seq = 0;
};

enum class Timer : size_t {
  Norm, LaProj, LaConv, LaRecur, LaGateNorm, LaOutProj, GqaProj, GqaRope, GqaAttn, GqaOProj,
  MlaProj, MlaRope, MlaAttn, MlaOProj, MoeRoute, MoeExperts, MoeShared, DenseMlp, LmHead, Total, Count
};

struct DecodeTiming {
  bool on = false;
  size_t interval = 20;
  size_t steps = 0;
  std::array<double, static_cast<size_t>(Timer::Count)> seconds{};
};

// Adds the elapsed time of its scope to one timer when timing is on.
class TimerScope {
 public:
  TimerScope(DecodeTiming& t, Timer which) : t_(t.on ? &t : nullptr), which_(which) {
    if (t_) start_ = std::chrono::steady_clock::now();
  }
  ~TimerScope() {
    if (t_) {
      t_->seconds[static_cast<size_t>(which_)] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
  }
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

 private:
  DecodeTiming* t_;
  Timer which_;
  std::chrono::steady_clock::time_point start_;
};

// Scratch of the attention steps; sized by `size_attention_scratch` and
// `size_score_buffers`.
struct AttentionScratch {
  // linear attention
  std::vector<float> la_qkvz;     // [rows of in_proj_qkvz]
  std::vector<float> la_ba;       // [rows of in_proj_ba]
  std::vector<float> la_mixed;    // [conv_dim]
  std::vector<float> la_q, la_k;  // [nv*dk]
  std::vector<float> la_v, la_z;  // [nv*dv]
  std::vector<float> la_b, la_a, la_g, la_beta;  // [nv]
  std::vector<float> la_recur_out, la_gated_out;  // [nv*dv]
  // GQA
  std::vector<float> gqa_q;         // [nh*hd*2] gated, else [nh*hd]
  std::vector<float> gqa_k, gqa_v;  // [nkv*hd]
  std::vector<float> gqa_gate_out;  // [nh*hd]
  std::vector<float> gqa_scores;    // [nh*kv_max_seq]
  // MLA
  std::vector<float> mla_kv;       // [kv_lora_rank + qk_rope_dim]
  std::vector<float> mla_ckv;      // [kv_lora_rank]
  std::vector<float> mla_q;        // [nh*(qk_nope_dim+qk_rope_dim)]
  std::vector<float> mla_q_low;    // [rows of q_a_proj]
  std::vector<float> mla_q_abs;    // [nh*kv_lora_rank]
  std::vector<float> mla_context;  // [nh*kv_lora_rank]
  std::vector<float> mla_v_out;    // [nh*v_head_dim]
  std::vector<float> mla_scores;   // [nh*kv_max_seq]
};

// Scratch of the router and the MLP steps; sized by `size_mlp_scratch`.
struct MlpScratch {
  std::vector<float> logits, scores, choice;  // [largest num_experts]
  std::vector<int32_t> ids;                   // [max(topk, 1)]
  std::vector<float> weights;                 // [max(topk, 1)]
  std::vector<uint16_t> hidden_bf16;          // [H]
  std::vector<float> routed_out, shared_out;  // [H]
  std::vector<float> gate_up;                 // [2 x largest dense / shared I]
  std::vector<float> inter;                   // [largest dense / shared I]
};

// Scratch of a block of prompt tokens (decode_batch): per-token rows of every
// intermediate, grown to the largest block seen and kept.
struct BlockScratch {
  std::vector<float> hidden, residual;  // [n][H]
  std::vector<int16_t> codes;           // [n][K] of the last quantized rows
  std::vector<float> code_scales;       // [n][K / group_size]
  std::vector<float> a, b, c, d, e;     // [n][rows] projection outputs and intermediates
  std::vector<float> scores;            // attention scores of every (token, head)
  std::vector<uint16_t> hidden_bf16;    // [n][H]
  std::vector<int32_t> ids;             // [n][topk]
  std::vector<float> weights;           // [n][topk]
  std::vector<size_t> kept_ids;         // routes of the MoE layer
  std::vector<float> kept_weights;
  BatchScratch moe;
};

// The engine's expert store, borrowed, with the scratch of its layer forward.
struct MoeResources {
  std::shared_ptr<const WeightStore> store;
  ExpertScratch scratch;
  std::vector<ExpertScratch> pool;      // [topk]
  std::optional<GgufScratchSet> gguf;   // stores of native GGUF experts
};

struct DecodeGraph {
  std::vector<DecodeLayer> layers;
  // one host address per layer index
  std::vector<uint64_t> kv_k_ptrs, kv_v_ptrs, conv_state_ptrs, recur_state_ptrs, mla_ckv_ptrs, mla_kpe_ptrs;
  std::vector<float> hidden;    // [H]
  std::vector<float> residual;  // [H]
  AttentionScratch scratch;
  std::vector<int16_t> act_int16;  // [max_k]
  std::vector<float> act_scales;   // [max_k / group_size]
  size_t hidden_size = 0;
  size_t final_norm_id = 0, lm_head_wid = 0, vocab_size = 0;
  uint64_t embedding_ptr = 0;
  size_t topk = 1;
  uint8_t scoring_func = 0;
  bool norm_topk_prob = false;
  float routed_scaling_factor = 1.0f;
  float eps = 1e-6f;
  size_t group_size = 128;
  bool parallel = true;
  bool engine_parallel = true;
  size_t seq_len = 0, kv_max_seq = 0;
  KvDtype kv_dtype = KvDtype::F32;  // of the GQA and MLA caches
  RopeTables rope;
  GroupLimit group_limit;  // n_group 1: plain top-k
  MlpScratch mlp;
  std::optional<MoeResources> moe;
  DecodeTiming timing;
  BlockScratch block;
  // Scratch sizes follow the layers: a layer or MLP change needs a new finalize.
  bool needs_finalize = true;
  size_t finalized_layers = 0;
  size_t configured_layers = 0;  // num_layers of configure_decode: finalize needs them all
};

struct DecodeStore;

// A fresh graph with the store's group size and parallel flag, `num_layers`
// zero addresses per list and zeroed hidden/residual vectors.
std::unique_ptr<DecodeGraph> new_decode_graph(const DecodeStore& s, size_t hidden_size, size_t num_layers, float eps);

// Sizes the attention scratch and the activation buffer for the layers present
// (every buffer at least one element).
void size_attention_scratch(const DecodeStore& s, DecodeGraph& g);
// Grows the GQA and MLA score buffers to kv_max_seq x the largest head count.
void size_score_buffers(DecodeGraph& g);

// The graph or RuntimeError "Call configure_decode first".
DecodeGraph& require_graph(DecodeStore& s);

}  // namespace zelmor
