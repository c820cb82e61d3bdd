// The synthetic decode benchmark.
#include "decode/synthetic_bench.hpp"

#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "decode/decode_batch.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_mlp.hpp"
#include "decode/decode_step.hpp"
#include "decode/decode_store.hpp"
#include "decode/sampling.hpp"
#include "moe/tiled_experts.hpp"
#include "numa/topology.hpp"
#include "numa/worker_pool.hpp"

namespace zelmor {

namespace {

using Clock = std::chrono::steady_clock;
// This is the smallest number of cache and rotary-table rows. It grows to prompt_tokens + 1 when
// the prompt is longer.
constexpr size_t kMaxSeq = 256;
// Distinct embedding rows: prompt tokens must differ so that they route apart.
constexpr size_t kEmbeddingRows = 256;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <typename... A>
void say(fmt::format_string<A...> f, A&&... a) {
  // Each message goes to stderr as one line.
  fmt::print(stderr, "{}\n", fmt::format(f, std::forward<A>(a)...));
}

// Required keys: non-negative integers, anything else is a fault.
size_t req(const nlohmann::json& c, const char* key) {
  // A key that is absent, negative, fractional or not a number stops the benchmark through the
  // assertion.
  ZELMOR_ASSERT_MSG(c.contains(key) && c[key].is_number_unsigned(), "config key \"{}\" must be a non-negative integer",
                    key);
  return c[key].get<size_t>();
}
size_t opt(const nlohmann::json& c, const char* key, size_t def) {
  // An absent or null key takes the default. A present value of the wrong type is a fault.
  if (!c.contains(key) || c[key].is_null()) return def;
  ZELMOR_ASSERT_MSG(c[key].is_number_unsigned(), "config key \"{}\" must be a non-negative integer", key);
  return c[key].get<size_t>();
}
double optf(const nlohmann::json& c, const char* key, double def) {
  if (!c.contains(key) || c[key].is_null()) return def;
  ZELMOR_ASSERT_MSG(c[key].is_number(), "config key \"{}\" must be a number", key);
  return c[key].get<double>();
}
std::string opts(const nlohmann::json& c, const char* key) {
  // An absent or non-string value gives an empty string, which matches no model type or scoring
  // name.
  return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
}

// For example, round_up(1000, 128) = 1024.
size_t round_up(size_t v, size_t m) { return (v + m - 1) / m * m; }

// The fixed-seed generator every payload comes from.
struct Random {
  // The fixed start makes every run produce the same payload, as long as the weights are built in
  // the same order.
  uint64_t state = 0x12345678ABCDEF01ull;
  uint64_t next() { return xorshift_next(state); }
  uint32_t word() { return static_cast<uint32_t>(next()); }
  uint16_t scale() {
    // A float in [0.005, 0.05), whose upper 16 bits are kept as a bf16 scale by truncation.
    const float f = 0.005f + 0.045f * static_cast<float>(static_cast<double>(word()) * 0x1p-32);
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return static_cast<uint16_t>(b >> 16);
  }
  // next() * 2^-63 lies in [0, 2), so values fall in [0, 0.04) before the offset is added.
  float small() { return 0.02f * static_cast<float>(static_cast<double>(next()) * 0x1p-63); }
  std::vector<float> vec(size_t n, float offset = 0.0f) {
    std::vector<float> v(n);
    for (auto& x : v) x = small() + offset;
    return v;
  }
};

size_t packed_words(size_t rows, size_t cols, uint8_t bits) {
  // At 4 bits, each row takes cols/8 words. At 8 bits, four values share a word over the whole
  // matrix, rounded up. For example, 4 rows x 64 columns takes 32 words at 4 bits and 64 words at
  // 8 bits.
  return bits == 4 ? cols / 8 * rows : (cols * rows + 3) / 4;
}

class Builder {
 public:
  Builder(DecodeStore& s, uint8_t bits, size_t group) : s_(s), bits_(bits), group_(group) {}

  // A weight of the store's layout with random payload.
  size_t weight(size_t rows, size_t cols, uint8_t bits = 0) {
    // A bits argument of 0 means the builder's default width.
    const uint8_t width = bits ? bits : bits_;
    const size_t group = group_;
    if (cols % group != 0)
      throw value_error(fmt::format("group_size {} does not divide the matrix input width {}", group, cols));
    TransposedWeight w;
    std::vector<uint32_t> packed(packed_words(rows, cols, width));
    for (auto& x : packed) x = rng.word();
    // There is one scale per group per row, that is cols/group x rows.
    std::vector<uint16_t> scales(cols / group * rows);
    for (auto& x : scales) x = rng.scale();
    w.packed.assign(std::move(packed));
    w.scales.assign(std::move(scales));
    w.rows = rows;
    w.cols = cols;
    w.group_size = group;
    w.num_bits = width;
    s_.weights.push_back(std::move(w));
    // The activation buffers track the widest input seen so far. Reassigning them zeroes them.
    if (cols > s_.max_k) {
      s_.max_k = cols;
      s_.act_int16.assign(cols, 0);
      s_.act_scales.assign(cols / group, 0.0f);
    }
    // The weight's index in the store, which the layer arguments refer to.
    return s_.weights.size() - 1;
  }
  size_t norm(size_t n, float offset) {
    const auto v = rng.vec(n, offset);
    return store_norm_weight(s_, v.data(), n);
  }

  Random rng;

 private:
  DecodeStore& s_;
  uint8_t bits_;
  size_t group_;
};

UnifiedExpertWeights random_expert(Random& rng, size_t h, size_t inter, uint8_t bits, size_t group) {
  UnifiedExpertWeights e;
  // w13 stacks the gate and up projections as 2 * inter rows of width h, and w2 has h rows of
  // width inter.
  e.w13_packed.resize(packed_words(2 * inter, h, bits));
  for (auto& x : e.w13_packed) x = rng.word();
  e.w13_scales.resize(h / group * 2 * inter);
  for (auto& x : e.w13_scales) x = rng.scale();
  e.w2_packed.resize(packed_words(h, inter, bits));
  for (auto& x : e.w2_packed) x = rng.word();
  e.w2_scales.resize(inter / group * h);
  for (auto& x : e.w2_scales) x = rng.scale();
  e.hidden_size = h;
  e.intermediate_size = inter;
  e.group_size = group;
  e.w13_bits = e.w2_bits = bits;
  return e;
}

}  // namespace

SyntheticBenchResult run_synthetic_decode_bench(const nlohmann::json& root, const SyntheticBenchOptions& o) {
  // PR_GET_THP_DISABLE returns 1 when transparent huge pages are disabled for this process. The
  // flag is cleared so the huge-page weight regions can use them.
  if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) {
    prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    say("THP re-enabled (was inherited disabled)");
  }
  const NumaTopology topo = build_numa_thread_pool(o.num_threads);
  say("=== Synthetic Decode Benchmark (oneTBB: {} threads, NUMA: {} nodes) ===", pool::num_threads(), topo.num_nodes);
  ZELMOR_ASSERT_MSG(o.num_bits == 4 || o.num_bits == 8, "num_bits must be 4 or 8, got {}", o.num_bits);
  const uint8_t dense_bits = o.dense_bits ? o.dense_bits : o.num_bits;
  if (dense_bits != 4 && dense_bits != 8)
    throw value_error(fmt::format("dense_bits must be 4 or 8, got {}", dense_bits));
  const size_t group = o.group_size;
  for (uint8_t b : o.proj_bits)
    if (b != 0 && b != 4 && b != 8) throw value_error(fmt::format("proj_bits must be 0, 4 or 8, got {}", b));
  const auto [q_bits, k_bits, v_bits, o_bits] = o.proj_bits;
  // group & (group - 1) == 0 holds only for powers of two, so together with the other tests only
  // 8..128 pass.
  if (group == 0 || group % 8 != 0 || group > 128 || (group & (group - 1)) != 0)
    throw value_error(fmt::format("group_size must be 8, 16, 32, 64 or 128, got {}", group));
  // The model keys come from a nested text_config object when one is present, and from the root
  // otherwise.
  const nlohmann::json& c = root.contains("text_config") && root["text_config"].is_object() ? root["text_config"] : root;
  const size_t H = req(c, "hidden_size"), L = req(c, "num_hidden_layers"), V = req(c, "vocab_size");
  const float eps = static_cast<float>(optf(c, "rms_norm_eps", 1e-6));
  const size_t kv_lora = opt(c, "kv_lora_rank", 0);
  const bool mla = kv_lora > 0;
  const bool qwen3_next = opts(c, "model_type") == "qwen3_next";
  // Linear attention between full-attention layers only where the config has it.
  const bool hybrid = qwen3_next || c.contains("full_attention_interval") || c.contains("linear_num_value_heads");
  say("Model: hidden={}, layers={}, vocab={}, type={}", H, L, V, mla ? "MLA" : "QCN");

  const size_t heads = opt(c, "num_attention_heads", 16), kv_heads = opt(c, "num_key_value_heads", 2);
  const size_t head_dim = opt(c, "head_dim", 256);
  const size_t nk = opt(c, "linear_num_key_heads", 16), nv = opt(c, "linear_num_value_heads", 32);
  const size_t dk = opt(c, "linear_key_head_dim", 128), dv = opt(c, "linear_value_head_dim", 128);
  // The interval is at least 1, so the layer test (l + 1) % interval never divides by zero.
  const size_t kd = opt(c, "linear_conv_kernel_dim", 4), interval = std::max<size_t>(opt(c, "full_attention_interval", 4), 1);
  // With the defaults (nk 16, nv 32, dk = dv = 128): hr = 2, conv_dim = 4096 + 4096 = 8192,
  // qkvz_dim = 16 x (256 + 512) = 12288.
  const size_t hr = nk ? nv / nk : 0, conv_dim = 2 * nk * dk + nv * dv, qkvz_dim = nk * (2 * dk + 2 * hr * dv);
  const size_t nope = opt(c, "qk_nope_head_dim", 0), rope = opt(c, "qk_rope_head_dim", 0);
  const size_t v_head = opt(c, "v_head_dim", 0), q_lora = opt(c, "q_lora_rank", 0);
  // Leading dense MLP layers are built only for MLA configs, and their count is capped at L.
  const size_t first_dense = mla ? std::min(opt(c, "first_k_dense_replace", 0), L) : 0;
  const size_t dense_inter = opt(c, "intermediate_size", 0), dense_padded = round_up(dense_inter, group);
  // The expert count is looked up under three key names in turn, with 512 when none is present.
  const size_t experts = opt(c, "num_experts", opt(c, "n_routed_experts", opt(c, "num_local_experts", 512)));
  const size_t topk_cfg = opt(c, "num_experts_per_tok", 10), moe_inter = opt(c, "moe_intermediate_size", 512);
  if (H % group != 0 || moe_inter % group != 0)
    throw value_error(fmt::format("group_size {} does not divide hidden_size {} and moe_intermediate_size {}", group,
                                  H, moe_inter));
  // Only configs that name a shared expert get one (Qwen3-MoE, Mixtral, GPT-OSS have none).
  const size_t n_shared = opt(c, "n_shared_experts", c.contains("shared_expert_intermediate_size") ? 1 : 0);
  // Without an explicit width, the shared expert gets n_shared x moe_inter.
  const size_t shared_inter = opt(c, "shared_expert_intermediate_size", n_shared * moe_inter);
  // Normalisation stays on unless the config holds an explicit boolean false.
  const bool norm_topk = !c.contains("norm_topk_prob") || !c["norm_topk_prob"].is_boolean() ||
                         c["norm_topk_prob"].get<bool>();
  const double partial_rotary = optf(c, "partial_rotary_factor", qwen3_next ? 0.25 : 1.0);
  const double swiglu_limit = optf(c, "swiglu_limit", 0.0);
  // Anything other than "sigmoid", including a missing key, selects softmax (1).
  const uint8_t scoring = opts(c, "scoring_func") == "sigmoid" ? 0 : 1;
  const bool gated = qwen3_next;

  if (mla) {
    say("MLA: heads={}, kv_lora_rank={}, qk_nope={}, qk_rope={}, v_head={}", heads, kv_lora, nope, rope, v_head);
    if (q_lora > 0) say("MLA Q path: LoRA (rank={})", q_lora);
    else say("MLA Q path: direct (dim={})", heads * (nope + rope));
    say("Dense layers: 0..{}, MoE layers: {}..{}", first_dense, first_dense, L);
    if (dense_inter > 0) say("Dense MLP: intermediate={} (padded={})", dense_inter, dense_padded);
  } else {
    if (hybrid)
      say("LA: nk={}, nv={}, dk={}, dv={}, hr={}, conv_dim={}, qkvz_dim={}", nk, nv, dk, dv, hr, conv_dim, qkvz_dim);
    say("GQA: heads={}, kv_heads={}, head_dim={}, gated={}", heads, kv_heads, head_dim, gated);
  }
  // max_experts can cap how many experts are allocated. topk is capped at that count, because
  // top-k selection requires k no larger than the number of experts.
  const size_t alloc = o.max_experts > 0 && o.max_experts < experts ? o.max_experts : experts;
  const size_t topk = std::min(topk_cfg, alloc);
  say("MoE: experts={}, topk={}, intermediate={}, shared={} (alloc={})", experts, topk_cfg, moe_inter, shared_inter,
      alloc);
  say("Quantization: INT{}, group_size={}, scoring_func={}{}{}", o.num_bits, group,
      scoring == 0 ? "sigmoid" : "softmax",
      swiglu_limit > 0 ? fmt::format(", swiglu_limit={}", swiglu_limit) : std::string(),
      dense_bits != o.num_bits ? fmt::format(", decode-store matrices INT{}", dense_bits) : std::string());
  if (q_bits || k_bits || v_bits || o_bits)
    say("Attention projections q/k/v/o: INT{}/INT{}/INT{}/INT{}", q_bits ? q_bits : dense_bits,
        k_bits ? k_bits : dense_bits, v_bits ? v_bits : dense_bits, o_bits ? o_bits : dense_bits);

  const auto t_gen = Clock::now();
  say("Pre-generating random weight data...");
  DecodeStore s;
  s.group_size = group;
  Builder b(s, dense_bits, group);
  // Qwen3-Next norms multiply by (1 + w); the others by w.
  s.norm_bias_one = qwen3_next;
  // The norm weights are small values in [0, 0.04), so either form lands near 1: 1 + w with offset
  // 0, and w + 1 with offset 1.
  const float norm_offset = qwen3_next ? 0.0f : 1.0f;
  // Prefill writes cache rows 0..prompt_tokens - 1, so the caches need at least prompt_tokens + 1
  // rows.
  const size_t max_seq = std::max(kMaxSeq, o.prompt_tokens + 1);
  // configure_decode receives only this vector's address, so it must stay alive while s is used in
  // this function.
  std::vector<float> embedding_row = b.rng.vec(kEmbeddingRows * H);  // only its tokens are decoded
  const size_t final_norm = b.norm(H, norm_offset);
  const size_t lm_head = b.weight(V, H);
  configure_decode(s, DecodeConfig{H, L, eps, final_norm, lm_head, V, topk, scoring, norm_topk, 1.0f,
                                   reinterpret_cast<uint64_t>(embedding_row.data()), GroupLimit{}});
  DecodeGraph& g = *s.graph;
  g.timing.on = o.timing;
  // A deque keeps earlier vectors in place on push_back. The layers store raw addresses into them.
  std::deque<std::vector<float>> keep;  // host caches, states and tables (stable addresses)
  auto host = [&](size_t n, float offset = 0.0f) -> std::vector<float>& {
    keep.push_back(b.rng.vec(n, offset));
    return keep.back();
  };
  // The steps start past row 0, so rows nobody wrote are read too: they hold
  // the random values in the cache's own element type.
  auto kv_cache = [&](std::vector<float>& v) {
    if (o.kv_dtype != KvDtype::F32) {
      // The copy is the source, because kv_store_row rewrites v's own buffer in the cache type. A
      // narrower type takes no more bytes than the f32 buffer.
      const std::vector<float> values = v;
      kv_store_row(v.data(), o.kv_dtype, 0, values.data(), values.size());
    }
    return reinterpret_cast<uint64_t>(v.data());
  };
  // For example, head_dim 256 with a factor of 0.25 gives 64 rotary dims, so half = 32.
  const size_t half = static_cast<size_t>(std::lround(partial_rotary * static_cast<double>(head_dim))) / 2;
  // Each layer has a slot in every cache list. A slot stays 0 when the layer has no cache of that
  // kind.
  std::vector<uint64_t> kv_k(L, 0), kv_v(L, 0), conv(L, 0), recur(L, 0), ckv(L, 0), kpe(L, 0);
  size_t n_gqa = 0, n_la = 0, n_moe_layers = 0;
  std::vector<size_t> moe_layers;
  for (size_t l = 0; l < L; ++l) {
    const size_t in_norm = b.norm(H, norm_offset), post_norm = b.norm(H, norm_offset);
    if (mla) {
      MlaLayerArgs a;
      a.input_norm_id = in_norm;
      a.post_attn_norm_id = post_norm;
      const size_t qdim = heads * (nope + rope);
      // The LoRA path builds q_a_proj and q_b_proj at the default width. Only the direct q_proj
      // takes the q width override.
      if (q_lora > 0) {
        a.q_a_proj = b.weight(q_lora, H);
        a.q_b_proj = b.weight(qdim, q_lora);
      } else {
        a.q_proj = b.weight(qdim, H, q_bits);
      }
      a.kv_a_proj = b.weight(kv_lora + rope, H);
      a.o_proj = b.weight(H, heads * v_head, o_bits);
      // Random bf16 bit patterns serve as the up-projections. add_decode_mla_layer widens them
      // into its own arrays, so these locals may go out of scope.
      std::vector<uint16_t> wkc(heads * nope * kv_lora), wvc(heads * v_head * kv_lora);
      for (auto& x : wkc) x = b.rng.scale();
      for (auto& x : wvc) x = b.rng.scale();
      auto& kvn = host(kv_lora, norm_offset);
      // At least one value keeps the array non-empty. With q_lora 0, the zero length leaves the
      // layer without a q_a norm.
      auto& qan = host(std::max<size_t>(q_lora, 1), norm_offset);
      auto& cs = host(max_seq * (rope / 2)), &sn = host(max_seq * (rope / 2));
      a.w_kc = wkc.data();
      a.w_kc_len = wkc.size();
      a.w_vc = wvc.data();
      a.w_vc_len = wvc.size();
      a.kv_a_norm = kvn.data();
      a.kv_a_norm_len = kv_lora;
      a.q_a_norm = qan.data();
      a.q_a_norm_len = q_lora;
      a.rope_cos = cs.data();
      a.rope_sin = sn.data();
      a.rope_max_seq = max_seq;
      a.num_heads = heads;
      a.kv_lora_rank = kv_lora;
      a.qk_nope_dim = nope;
      a.qk_rope_dim = rope;
      a.v_head_dim = v_head;
      // Scores are scaled by 1 / sqrt(nope + rope), the full query-key width.
      a.sm_scale = 1.0f / std::sqrt(static_cast<float>(nope + rope));
      add_decode_mla_layer(s, a);
      ckv[l] = kv_cache(host(max_seq * kv_lora));
      kpe[l] = kv_cache(host(max_seq * rope));
    } else if (!hybrid || (l + 1) % interval == 0) {
      GqaLayerArgs a;
      a.input_norm_id = in_norm;
      a.post_attn_norm_id = post_norm;
      // A gated layer doubles the query projection's output rows.
      a.q_proj = b.weight(heads * head_dim * (gated ? 2 : 1), H, q_bits);
      a.k_proj = b.weight(kv_heads * head_dim, H, k_bits);
      a.v_proj = b.weight(kv_heads * head_dim, H, v_bits);
      a.o_proj = b.weight(H, heads * head_dim, o_bits);
      auto& qn = host(head_dim, norm_offset);
      auto& kn = host(head_dim, norm_offset);
      a.q_norm = qn.data();
      a.q_norm_len = head_dim;
      a.k_norm = kn.data();
      a.k_norm_len = head_dim;
      a.gated = gated;
      a.num_heads = heads;
      a.num_kv_heads = kv_heads;
      a.head_dim = head_dim;
      a.sm_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
      add_decode_gqa_layer(s, a);
      kv_k[l] = kv_cache(host(max_seq * kv_heads * head_dim));
      kv_v[l] = kv_cache(host(max_seq * kv_heads * head_dim));
      ++n_gqa;
    } else {
      LaLayerArgs a;
      a.input_norm_id = in_norm;
      a.post_attn_norm_id = post_norm;
      a.in_proj_qkvz = b.weight(qkvz_dim, H);
      a.in_proj_ba = b.weight(2 * nv, H);
      a.out_proj = b.weight(H, nv * dv);
      // These arrays live in keep because the layer is given only their addresses.
      a.conv_weight = host(conv_dim * kd).data();
      a.a_log = host(nv).data();
      a.dt_bias = host(nv).data();
      a.norm_weight = host(nv * dv, 1.0f).data();
      a.shape = LaShape{nk, nv, dk, dv, hr, kd};
      a.scale = 1.0f / std::sqrt(static_cast<float>(dk));
      add_decode_la_layer(s, a);
      // Each LA layer gets a convolution state of conv_dim x kd floats and a recurrent state of nv
      // x dk x dv floats.
      conv[l] = reinterpret_cast<uint64_t>(host(conv_dim * kd).data());
      recur[l] = reinterpret_cast<uint64_t>(host(nv * dk * dv).data());
      ++n_la;
    }
    // Only MLA configs have leading dense layers, and their MLP width is padded to a multiple of
    // the group size.
    if (mla && l < first_dense) {
      set_decode_layer_dense(s, l, b.weight(dense_padded, H), b.weight(dense_padded, H), b.weight(H, dense_padded));
    } else {
      std::vector<float> gate = b.rng.vec(alloc * H);
      // The gate has one row per allocated expert, with no bias and no score correction.
      const size_t route = store_route_weight(s, gate.data(), alloc, H, nullptr, 0, nullptr, 0);
      std::optional<size_t> sgu, sdown, sgate;
      if (shared_inter > 0) {
        sgu = b.weight(2 * shared_inter, H);
        sdown = b.weight(H, shared_inter);
        if (qwen3_next) sgate = b.weight(1, H);
      }
      // MoE layers are numbered in order of appearance, matching the index into
      // store->unified_experts.
      set_decode_layer_moe(s, l, route, n_moe_layers++, sgu, sdown, sgate);
    }
  }
  // The tables get at least one column so they are never empty. They are installed only when some
  // GQA layer rotates at all.
  auto& rope_cos = host(max_seq * std::max<size_t>(half, 1)), &rope_sin = host(max_seq * std::max<size_t>(half, 1));
  if (n_gqa > 0 && half > 0)
    set_decode_rope(s, reinterpret_cast<uint64_t>(rope_cos.data()), reinterpret_cast<uint64_t>(rope_sin.data()), half,
                    max_seq);
  if (mla)
    say("Layers: {} MLA ({} dense + {} MoE) = {} total", L, first_dense, L - first_dense, L);
  else
    say("Layers: {} LA + {} GQA = {} total", n_la, n_gqa, L);

  const auto t_exp = Clock::now();
  say("Allocating {} expert weights ({} experts x {} MoE layers)...", alloc * n_moe_layers, alloc, n_moe_layers);
  auto store = std::make_shared<WeightStore>();
  store->config.hidden_size = H;
  store->config.moe_intermediate_size = moe_inter;
  store->config.n_routed_experts = alloc;
  store->config.num_experts_per_tok = topk;
  store->config.num_hidden_layers = n_moe_layers;
  store->group_size = group;
  store->cpu_num_bits = o.num_bits;
  store->unified_experts.resize(n_moe_layers);
  size_t expert_bytes = 0;
  for (auto& layer : store->unified_experts) {
    layer.reserve(alloc);
    for (size_t e = 0; e < alloc; ++e) {
      layer.push_back(random_expert(b.rng, H, moe_inter, o.num_bits, group));
      const auto& x = layer.back();
      // Each packed word takes 4 bytes and each bf16 scale takes 2.
      expert_bytes += 4 * (x.w13_packed.size() + x.w2_packed.size()) + 2 * (x.w13_scales.size() + x.w2_scales.size());
    }
  }
  say("Expert weights allocated: {:.1f} GB in {:.1f}s", static_cast<double>(expert_bytes) / 1e9, secs_since(t_exp));
  if (o.tiled) {
    const auto t_tile = Clock::now();
    say("Repacking to tiled layout (TILE_N=256)...");
    // Both the decode-store weights and the expert weights are repacked, so every matrix uses the
    // tiled layout.
    repack_decode_weights_tiled(s);
    repack_unified_to_tiled(*store);
    say("Tiled repack done in {:.1f}s", secs_since(t_tile));
  }
  // The production placement: two huge-page regions, interleaved over the nodes.
  size_t packed_total = 0, scales_total = 0;
  for (const auto& w : s.weights) {
    packed_total += 4 * w.packed.size();
    scales_total += 2 * w.scales.size();
  }
  say("Allocating contiguous mmap: {:.1f} GB packed + {:.1f} MB scales", static_cast<double>(packed_total) / 1e9,
      static_cast<double>(scales_total) / 1e6);
  if (topo.num_nodes >= 2) say("NUMA: interleave policy set for {} nodes", topo.num_nodes);
  // The weights are placed in their final regions after any repack, so the regions hold the layout
  // the steps will read.
  consolidate_weights_mmap(s);
  if (topo.num_nodes >= 2) say("NUMA: interleave policy reset to default");
  set_moe_store(s, store, true);
  store.reset();  // the graph is the only holder now
  const size_t non_moe = total_bytes(s);
  say("Non-MoE weights: {:.1f} MB", static_cast<double>(non_moe) / 1e6);
  say("Total weight memory: {:.1f} GB", static_cast<double>(non_moe + expert_bytes) / 1e9);
  say("Data pre-generation: {:.1f}s", secs_since(t_gen));

  finalize_decode(s);
  set_decode_state(s, 0, max_seq, kv_k, kv_v, conv, recur, ckv, kpe, o.kv_dtype);  // f32-sized caches fit any type
  std::vector<float> logits(V);
  say("\nRunning {} warmup + {} timed steps...", o.warmup, o.num_steps);
  // Warmup is capped at 246 steps, so positions 10..255 stay below max_seq, which is at least 256.
  for (size_t i = 0; i < std::min<size_t>(o.warmup, 246); ++i) decode_step(s, 0, 10 + i, logits.data());
  if (o.timing) {
    // The timers are reset so that only the timed steps are averaged.
    g.timing.steps = 0;
    g.timing.seconds.fill(0.0);
  }
  const auto t0 = Clock::now();
  const std::clock_t c0 = std::clock();
  // Positions wrap modulo 255, so they stay in 0..254. For example, warmup 5 with j = 250 gives
  // (10 + 5 + 250) % 255 = 10.
  for (size_t j = 0; j < o.num_steps; ++j) decode_step(s, 0, (10 + o.warmup + j) % 255, logits.data());
  const double total = secs_since(t0);
  say("\n=== RESULTS ({} steps) ===", o.num_steps);
  say("Total: {:.2f}s", total);
  const double per = o.num_steps ? total / static_cast<double>(o.num_steps) : 0.0;
  // CPU time of the process: how busy the threads were (and, on a shared machine, what the wall time hides).
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  say("Per token: {:.1f} ms (CPU {:.1f} ms)", per * 1000.0,
      o.num_steps ? cpu / static_cast<double>(o.num_steps) * 1000.0 : 0.0);
  say("Speed: {:.2f} tok/s", per > 0 ? 1.0 / per : 0.0);
  // Each step reads every decode weight once and topk experts per MoE layer.
  const size_t expert_one = alloc > 0 && n_moe_layers > 0 ? expert_bytes / (alloc * n_moe_layers) : 0;
  size_t mla_tables = 0;
  for (const DecodeLayer& layer : g.layers)
    if (const auto* a = std::get_if<MlaAttention>(&layer.attn)) mla_tables += 4 * (a->w_kc.size() + a->w_vc.size());
  // The estimated bytes read per step are the non-MoE weights plus the MLA tables plus topk
  // experts in every MoE layer.
  SyntheticBenchResult result{per, non_moe + mla_tables + n_moe_layers * topk * expert_one};
  if (o.prompt_tokens > 0) {
    std::vector<size_t> prompt(o.prompt_tokens);
    // Stepping by 37 spreads the prompt ids over the embedding rows. For example, i = 0, 1, 7 give
    // 11, 48, 14.
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = (i * 37 + 11) % kEmbeddingRows;
    const auto tp = Clock::now();
    const std::clock_t cp = std::clock();
    // Prefill starts at position 0 and writes over cache rows the timed steps used.
    decode_batch(s, prompt, 0, logits.data(), false);
    result.prefill_seconds_per_token = secs_since(tp) / static_cast<double>(prompt.size());
    say("Prefill: {} tokens in {:.2f}s = {:.2f} tok/s (CPU {:.2f}s)", prompt.size(),
        result.prefill_seconds_per_token * static_cast<double>(prompt.size()), 1.0 / result.prefill_seconds_per_token,
        static_cast<double>(std::clock() - cp) / CLOCKS_PER_SEC);
  }
  if (o.timing && g.timing.steps > 0) {
    const double steps = static_cast<double>(g.timing.steps);
    double sum = 0.0;
    say("\nPer-component average (ms):");
    // The listed components are summed, so overhead is whatever part of the total no component
    // timer covered.
    for (size_t i = 0; i < static_cast<size_t>(Timer::Total); ++i) {
      sum += g.timing.seconds[i];
      say("{}{:6.1f}", timer_line_prefix(static_cast<Timer>(i)), g.timing.seconds[i] / steps * 1000.0);
    }
    const double tot = g.timing.seconds[static_cast<size_t>(Timer::Total)];
    say("  overhead:     {:6.1f}", (tot - sum) / steps * 1000.0);
    say("  TOTAL:        {:6.1f}", tot / steps * 1000.0);
  }
  return result;
}

}  // namespace zelmor
