"""The transformers side of the whole-model oracle: every weight zelmor
quantizes, fake-quantized the way it does. Non-expert matrices follow the
decode store (multiplier from the f32 group maximum), routed experts the
engine's quantizer (multiplier from the rounded bf16 scale)."""
from __future__ import annotations

import copy

import numpy as np
import torch
from family_models import fake_quantize
from test_decode_store import quantize_weight

# Kept in f32 (or bf16) by zelmor, never quantized.
UNQUANTIZED = ("embed_tokens", "norm", "mlp.gate.weight", "mlp.gate.wg.weight", "e_score_correction_bias", "router",
               "block_sparse_moe.gate", "kv_b_proj", "conv1d",
               "sinks", "A_log", "dt_bias", "bias")


def fake_quant_decode(w, group, bits):
    """[rows][cols] f32 -> the values the decode store's codes stand for; the
    columns are padded with zeros to a whole group as the store pads MLPs."""
    w = np.asarray(w, np.float32)
    padded = np.pad(w, ((0, 0), (0, -w.shape[1] % group)))
    return quantize_weight(padded, group, bits).astype(np.float32)[:, :w.shape[1]]


def _role(name):
    if name.startswith("lm_head") or ".lm_head" in name:
        return "lm_head"
    if ".self_attn." in name and name.split(".")[-2] in ("q_proj", "k_proj", "v_proj", "o_proj"):
        return name.split(".")[-2][0]
    return "attention" if "_attn." in name else "mlp"


def fake_quantized(model, bits, decode_group, expert_group, dense_bits=None):
    """A copy of `model` whose weights hold the values zelmor computes with;
    `dense_bits`: the decode store's widths by role (default: all at `bits`)."""
    dense_bits = dense_bits or {}
    m = copy.deepcopy(model)
    transposed = m.config.model_type == "gpt_oss"  # [E][in][out] expert tensors
    head, embed = m.get_output_embeddings(), m.get_input_embeddings()
    with torch.no_grad():
        if head.weight is embed.weight:  # tied: zelmor keeps the table in f32 and quantizes the head (below)
            head.weight = torch.nn.Parameter(embed.weight.detach().clone())
        for name, p in m.named_parameters():
            if ".experts." in name and p.dim() >= 2 and not name.endswith("bias"):
                in_dim = 1 if transposed and p.dim() == 3 else -1
                p.copy_(fake_quantize(p, expert_group, bits, in_dim))
            elif p.dim() == 2 and not any(k in name for k in UNQUANTIZED):
                width = dense_bits.get(_role(name), bits)
                p.copy_(torch.from_numpy(fake_quant_decode(p.numpy(), decode_group, width)))
    return m
