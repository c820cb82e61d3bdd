// A run of tokens (a prompt) through the decode graph in blocks: every
// projection reads its weights once per block for all the block's tokens (the
// batch range kernels), the MoE layers go through the grouped batch forward,
// attention runs for the block against the cache with a causal mask, and the
// recurrent linear attention steps token by token. Every token's logits are
// bit-identical to `decode_step` at its position: the kernels compute each
// column exactly as the one-token forms do, and every float step keeps the
// one-token order.
#pragma once

#include <cstddef>
#include <span>

#include "decode/decode_store.hpp"

namespace zelmor {

// Tokens per block: bounds the per-block buffers (and the attention scores).
inline constexpr size_t kDecodeBlockTokens = 64;

// token_ids at positions start_position, start_position + 1, ...; the caches
// and states advance as that many decode steps would advance them.
// output: vocab_size f32 logits of the last token, or, with all_logits,
// [token_ids.size()][vocab_size] logits of every token.
void decode_batch(DecodeStore& s, std::span<const size_t> token_ids, size_t start_position, float* output,
                  bool all_logits);

}  // namespace zelmor
