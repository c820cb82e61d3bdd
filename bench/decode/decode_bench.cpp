// Decode-store benchmarks: matmul on stored INT4/INT8 weights at decode shapes
// (plain, tiled, tiled + consolidated), reported as effective weight GB/s, and
// one GQA, linear-attention and MLA layer step at realistic shapes with a
// 4096-position cache. Matmul weights are cold: the store holds as many
// distinct copies of the matrix as fill 2 GiB and each call uses the next.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "common/bf16.hpp"
#include "decode/attention_kernels.hpp"
#include "decode/decode_layers.hpp"
#include "decode/decode_store.hpp"
#include "kernel/activation_quant.hpp"
#include "kernel/matmul_transposed.hpp"

namespace zelmor::bench {
namespace {

// The same seed always gives the same vector, normal with standard deviation scale.
std::vector<float> randn(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// A stored weight with random codes: quantizing a 151936-row f32 matrix
// first would cost more than the whole run.
size_t random_weight(DecodeStore& s, size_t rows, size_t cols, uint8_t bits, uint32_t seed) {
  // Codes are random words. INT4 packs 8 codes per word along a row (cols / 8 * rows words), and
  // INT8 packs 4 per word, rounded up. For 2048 x 2048 that is 524288 words (2 MiB) at 4 bits and
  // 1048576 words (4 MiB) at 8 bits. Scales are one bf16 per group per row, all 0.01, so cols must
  // be a multiple of the store's group size.
  std::mt19937 rng(seed);
  TransposedWeight w;
  const size_t words = bits == 4 ? cols / 8 * rows : (cols * rows + 3) / 4;
  std::vector<uint32_t> packed(words);
  for (auto& x : packed) x = rng();
  std::vector<uint16_t> scales(cols / s.group_size * rows, f32_to_bf16(0.01f));
  w.packed.assign(std::move(packed));
  w.scales.assign(std::move(scales));
  w.rows = rows;
  w.cols = cols;
  w.group_size = s.group_size;
  w.num_bits = bits;
  s.weights.push_back(std::move(w));
  // The store's activation scratch only ever grows, to the widest input of any weight added.
  if (cols > s.max_k) {
    s.max_k = cols;
    s.act_int16.assign(cols, 0);
    s.act_scales.assign(cols / s.group_size, 0.0f);
  }
  return s.weights.size() - 1;
}

// args: bits, rows, cols, layout (0 plain, 1 tiled, 2 tiled + consolidated,
// 3 the raw kernel on the tiled weight: activation quantization and the
// parallel tiled kernel called directly, the yardstick of the store's own
// overhead), threads (pool size)
void BM_DecodeMatmul(benchmark::State& state) {
  const auto bits = static_cast<uint8_t>(state.range(0));
  const size_t rows = state.range(1), cols = state.range(2);
  const int layout = static_cast<int>(state.range(3));
  const int threads = static_cast<int>(state.range(4));
  DecodeStore s;
  const size_t first = random_weight(s, rows, cols, bits, 1);
  // copies is 2 GiB divided by one weight's byte size, rounded up and at least 2. A weight of 8
  // MiB gives 256 copies, and one above 2 GiB still gets 2, so consecutive calls read memory that
  // was not just read.
  const size_t copies = std::max<size_t>(2, ((size_t{2} << 30) + s.weights[first].byte_size() - 1) /
                                                s.weights[first].byte_size());
  for (size_t c = 1; c < copies; ++c) {
    const TransposedWeight& w0 = s.weights[first];
    TransposedWeight w;
    // Each copy repeats the first weight's codes and scales, so every copy computes the same
    // output and only its address differs.
    w.packed.assign(std::vector<uint32_t>(w0.packed.span().begin(), w0.packed.span().end()));
    w.scales.assign(std::vector<uint16_t>(w0.scales.span().begin(), w0.scales.span().end()));
    w.rows = w0.rows;
    w.cols = w0.cols;
    w.group_size = w0.group_size;
    w.num_bits = w0.num_bits;
    s.weights.push_back(std::move(w));
  }
  size_t wid = first;
  // Tiling runs after all copies exist, so every copy gets the tiled layout. Layout 3 is tiled as
  // well, and only layout 2 is consolidated.
  if (layout >= 1) repack_to_tiled(s);
  if (layout == 2) consolidate_weights_mmap(s);
  const auto x = randn(cols, 2);
  std::vector<float> out(rows);
  std::vector<int16_t> act(cols);
  // The quantized-activation buffers for the raw path are allocated once, outside the timed loop.
  std::vector<float> act_scales(cols / s.group_size);
  const TransposedMatmulFn raw = transposed_matmul_fn(bits, true, true);
  // The arena caps the TBB pool at the thread count under test.
  tbb::task_arena arena(threads);
  arena.execute([&] {
    for (auto _ : state) {
      const TransposedWeight& w = s.weights[wid];
      if (layout == 3) {
        // The raw path quantizes the activation on every call, so its time includes quantization
        // as well as the kernel.
        quantize_activation_int16_f32(x, w.group_size, act, act_scales);
        raw(w.packed.span(), w.scales.span(), act, act_scales, out, cols, rows, w.group_size);
      } else {
        store_matmul(s, wid, x.data(), out.data());
      }
      // Cycles through indices 0 .. copies - 1 and wraps, since the first weight is index 0 of an
      // empty store.
      wid = wid + 1 == copies ? 0 : wid + 1;
      benchmark::DoNotOptimize(out.data());
    }
  });
  // Counts one weight's byte size per call, so the rate is weight bytes per second, whatever the
  // activations cost.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.weights[first].byte_size()));
  state.SetLabel(layout == 0 ? "plain" : layout == 1 ? "tiled" : layout == 2 ? "tiled+mmap" : "raw kernel");
}

// 2 widths x 3 shapes x 4 layouts x 2 thread counts give 48 runs.
void matmul_args(benchmark::internal::Benchmark* b) {
  for (int bits : {4, 8}) {
    for (auto [rows, cols] : {std::pair{2048, 2048}, std::pair{4096, 4096}, std::pair{151936, 2048}})
      for (int layout : {0, 1, 2, 3})
        for (int threads : {1, 2}) b->Args({bits, rows, cols, layout, threads});
  }
}
BENCHMARK(BM_DecodeMatmul)->Apply(matmul_args)->ArgNames({"bits", "rows", "cols", "layout", "threads"})->MinTime(0.2)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// Every layer step runs at position kSeq - 1, the last slot of a cache this long.
constexpr size_t kSeq = 4096;
constexpr size_t kHidden = 2048;

size_t f32_weight(DecodeStore& s, size_t rows, size_t cols, uint32_t seed) {
  const auto w = randn(rows * cols, seed, 0.02f);
  return store_weight_f32(s, w.data(), rows, cols, 4);
}

// Qwen3-MoE-like attention: 32 query heads, 4 kv heads of 128, step at position 4095.
void BM_GqaLayerStep(benchmark::State& state) {
  // 32 query heads over 4 kv heads make groups of 8. q_proj has 4096 rows, k_proj and v_proj 512
  // each, and o_proj maps 4096 columns back to 2048.
  const size_t nh = 32, nkv = 4, hd = 128;
  DecodeStore s;
  GqaLayerArgs a;
  a.q_proj = f32_weight(s, nh * hd, kHidden, 1);
  a.k_proj = f32_weight(s, nkv * hd, kHidden, 2);
  a.v_proj = f32_weight(s, nkv * hd, kHidden, 3);
  a.o_proj = f32_weight(s, kHidden, nh * hd, 4);
  const auto qn = randn(hd, 5), kn = randn(hd, 6);
  a.q_norm = qn.data();
  a.q_norm_len = hd;
  a.k_norm = kn.data();
  a.k_norm_len = hd;
  a.num_heads = nh;
  a.num_kv_heads = nkv;
  a.head_dim = hd;
  // 0.088 is close to 1 / sqrt(128), for head dimension 128.
  a.sm_scale = 0.088f;
  repack_to_tiled(s);
  s.graph = new_decode_graph(s, kHidden, 1, 1e-6f);
  DecodeGraph& g = *s.graph;
  add_decode_gqa_layer(s, a);
  // Each table has kSeq rows of hd / 2 = 64 entries; random values are enough, since only time is
  // measured.
  const auto cos_t = randn(kSeq * hd / 2, 7), sin_t = randn(kSeq * hd / 2, 8);
  set_decode_rope(s, reinterpret_cast<uintptr_t>(cos_t.data()), reinterpret_cast<uintptr_t>(sin_t.data()), hd / 2,
                  kSeq);
  // Each cache holds 4096 x 4 x 128 floats, 8 MiB. Layer 0's pointers refer to these vectors,
  // which must outlive the loop.
  auto kc = randn(kSeq * nkv * hd, 9), vc = randn(kSeq * nkv * hd, 10);
  g.kv_k_ptrs[0] = reinterpret_cast<uintptr_t>(kc.data());
  g.kv_v_ptrs[0] = reinterpret_cast<uintptr_t>(vc.data());
  g.kv_max_seq = kSeq;
  // Scratch is sized once the graph holds the cache length.
  size_attention_scratch(s, g);
  const auto x = randn(kHidden, 11);
  for (auto _ : state) {
    // Reloads the same input before each step, so every iteration starts from the same hidden
    // state.
    std::copy(x.begin(), x.end(), g.hidden.begin());
    gqa_layer_step(s, g, 0, kSeq - 1);
  }
}
BENCHMARK(BM_GqaLayerStep)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Qwen3-Next-like Gated DeltaNet: 16 key heads, 32 value heads of 128, kernel 4.
void BM_LinearAttentionLayerStep(benchmark::State& state) {
  // conv_dim = 2 x 16 x 128 + 32 x 128 = 8192 and in_proj_qkvz has 16 x (256 + 512) = 12288 rows.
  // The recurrent state is 32 x 128 x 128 floats, 2 MiB.
  const size_t nk = 16, nv = 32, dk = 128, dv = 128, hr = 2, kd = 4;
  const size_t conv_dim = 2 * nk * dk + nv * dv;
  DecodeStore s;
  LaLayerArgs a;
  a.in_proj_qkvz = f32_weight(s, nk * (2 * dk + 2 * hr * dv), kHidden, 1);
  a.in_proj_ba = f32_weight(s, 2 * nv, kHidden, 2);
  a.out_proj = f32_weight(s, kHidden, nv * dv, 3);
  const auto conv_w = randn(conv_dim * kd, 4), a_log = randn(nv, 5), dt = randn(nv, 6), nw = randn(nv * dv, 7);
  a.conv_weight = conv_w.data();
  a.a_log = a_log.data();
  a.dt_bias = dt.data();
  a.norm_weight = nw.data();
  a.shape = LaShape{nk, nv, dk, dv, hr, kd};
  a.scale = 0.088f;
  repack_to_tiled(s);
  s.graph = new_decode_graph(s, kHidden, 1, 1e-6f);
  DecodeGraph& g = *s.graph;
  add_decode_la_layer(s, a);
  // Both states start at zero and are not reset between iterations.
  std::vector<float> conv_state(conv_dim * kd, 0.0f), recur(nv * dk * dv, 0.0f);
  g.conv_state_ptrs[0] = reinterpret_cast<uintptr_t>(conv_state.data());
  g.recur_state_ptrs[0] = reinterpret_cast<uintptr_t>(recur.data());
  size_attention_scratch(s, g);
  const auto x = randn(kHidden, 8);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), g.hidden.begin());
    la_layer_step(s, g, 0);
  }
}
BENCHMARK(BM_LinearAttentionLayerStep)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// DeepSeek-V2-Lite-like MLA: 16 heads, latent 512, nope 128, rope 64, value 128.
void BM_MlaLayerStep(benchmark::State& state) {
  // q_proj has 16 x (128 + 64) = 3072 rows and kv_a_proj 512 + 64 = 576. Each of w_kc and w_vc
  // holds 16 x 128 x 512 bf16 values.
  const size_t nh = 16, rank = 512, nope = 128, rope = 64, vhd = 128;
  DecodeStore s;
  MlaLayerArgs a;
  a.kv_a_proj = f32_weight(s, rank + rope, kHidden, 1);
  a.o_proj = f32_weight(s, kHidden, nh * vhd, 2);
  a.q_proj = f32_weight(s, nh * (nope + rope), kHidden, 3);
  std::vector<uint16_t> wkc(nh * nope * rank, f32_to_bf16(0.01f)), wvc(nh * vhd * rank, f32_to_bf16(0.01f));
  const auto norm = randn(rank, 4), cos_t = randn(kSeq * rope / 2, 5), sin_t = randn(kSeq * rope / 2, 6);
  a.w_kc = wkc.data();
  a.w_kc_len = wkc.size();
  a.w_vc = wvc.data();
  a.w_vc_len = wvc.size();
  a.kv_a_norm = norm.data();
  a.kv_a_norm_len = rank;
  a.rope_cos = cos_t.data();
  a.rope_sin = sin_t.data();
  a.rope_max_seq = kSeq;
  a.num_heads = nh;
  a.kv_lora_rank = rank;
  a.qk_nope_dim = nope;
  a.qk_rope_dim = rope;
  a.v_head_dim = vhd;
  // 0.07 is close to 1 / sqrt(192), the query-key width nope + rope.
  a.sm_scale = 0.07f;
  repack_to_tiled(s);
  s.graph = new_decode_graph(s, kHidden, 1, 1e-6f);
  DecodeGraph& g = *s.graph;
  add_decode_mla_layer(s, a);
  // The compressed cache is 4096 x 512 floats (8 MiB) and the rope keys 4096 x 64 floats (1 MiB).
  auto ckv = randn(kSeq * rank, 7), kpe = randn(kSeq * rope, 8);
  g.mla_ckv_ptrs[0] = reinterpret_cast<uintptr_t>(ckv.data());
  g.mla_kpe_ptrs[0] = reinterpret_cast<uintptr_t>(kpe.data());
  g.kv_max_seq = kSeq;
  size_attention_scratch(s, g);
  const auto x = randn(kHidden, 9);
  for (auto _ : state) {
    std::copy(x.begin(), x.end(), g.hidden.begin());
    mla_layer_step(s, g, 0, kSeq - 1);
  }
}
BENCHMARK(BM_MlaLayerStep)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The attention of one 64-token prompt block at positions p0 .. p0 + 63 on one
// thread, Qwen3-MoE-like heads (32 query, 4 kv of 128): the token kernel per
// (token, kv head) against the block kernel's key tiles (runs of 16 tokens).
void BM_GqaPromptBlockAttention(benchmark::State& state) {
  const bool tiled = state.range(0) != 0;
  const size_t p0 = static_cast<size_t>(state.range(1));
  const KvDtype dtype = static_cast<KvDtype>(state.range(2));
  // len = p0 + 64 positions are stored, so the block's last token sees the whole cache: with p0 =
  // 4032, len is 4096.
  const size_t nh = 32, nkv = 4, hd = 128, n = 64, row = nkv * hd, len = p0 + n, run = 16;
  const auto q = randn(n * nh * hd, 1), src_k = randn(len * row, 2), src_v = randn(len * row, 3);
  std::vector<uint32_t> kc(len * row), vc(len * row);  // room for any element type
  kv_store_row(kc.data(), dtype, 0, src_k.data(), len * row);
  kv_store_row(vc.data(), dtype, 0, src_v.data(), len * row);
  const KvView kview{kc.data(), dtype}, vview{vc.data(), dtype};
  std::vector<float> out(n * nh * hd), scores(nh * len);
  const GqaBlock b{q.data(), nh * hd, kview, vview, out.data(), nh * hd, 0.088f, nh, nkv, hd, p0, n, 0, false, nullptr};
  std::vector<float> scratch(gqa_block_scratch_floats(b, n - run, n));
  for (auto _ : state) {
    if (tiled) {
      // The tiled path makes 4 kv heads x 4 runs of 16 = 16 block-kernel calls. The token path
      // makes 64 x 4 = 256 calls, where token t attends to p0 + t + 1 positions.
      for (size_t kvh = 0; kvh < nkv; ++kvh)
        for (size_t t0 = 0; t0 < n; t0 += run) gqa_attention_block_avx2(b, kvh, t0, t0 + run, scratch.data());
    } else {
      for (size_t t = 0; t < n; ++t)
        for (size_t kvh = 0; kvh < nkv; ++kvh)
          gqa_attention_kv_group_avx2(q.data() + t * nh * hd, kview, vview, scores.data(), out.data() + t * nh * hd,
                                      0.088f, nh, nkv, hd, p0 + t + 1, false, kvh);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // kIsRate divides by elapsed time, giving tokens per second for the 64-token block.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
}
// 2 kernels x 3 start positions x 2 cache types give 12 runs. The third argument is cast straight
// to KvDtype, and p0 puts the block at the start, early in, or at the end of a 4096-position
// cache.
BENCHMARK(BM_GqaPromptBlockAttention)
    ->ArgsProduct({{0, 1}, {0, 448, 4032}, {0, 1}})
    ->ArgNames({"tiled", "p0", "bf16"})
    ->MinTime(0.3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmor::bench
