"""The transformers side of the whole-model oracle: weights fake-quantized
the way zelmor quantizes them. Non-expert matrices follow the decode store
(multiplier from the f32 group maximum), routed experts the expert quantizer
(bf16 source, multiplier from the rounded bf16 scale)."""
from __future__ import annotations

import numpy as np

import moe_reference as ref


def fake_quant_decode(w, group, bits):
    """[rows][cols] f32 -> the f32 values the decode store's INT4/INT8 codes stand for."""
    w = np.asarray(w, np.float32)
    rows, cols = w.shape
    g = w.reshape(rows, cols // group, group)
    qmax = np.float32(7 if bits == 4 else 127)
    amax = np.nanmax(np.abs(g), axis=2, initial=0.0).astype(np.float32)
    pos = amax > 0
    scale = ref.bf16_to_f32(ref.bf16_round(np.where(pos, amax / qmax, np.float32(1)).astype(np.float32)))
    mult = np.where(pos, qmax / np.where(pos, amax, 1), 0).astype(np.float32)
    q = ref.round_half_away((g * mult[:, :, None]).astype(np.float32))
    lo, hi = (-8, 7) if bits == 4 else (-128, 127)
    q = np.clip(np.nan_to_num(q), lo, hi)
    return (q * scale[:, :, None]).astype(np.float32).reshape(rows, cols)


def fake_quant_expert(w, group, bits):
    """[rows][cols] f32 -> the values of the engine's expert codes (bf16 source)."""
    codes, scale = ref.quantize_weight(ref.bf16_round(w), group, bits)
    return (codes * np.repeat(scale, group, axis=1)).astype(np.float32)
