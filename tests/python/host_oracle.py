"""The transformers side of the whole-model oracle: weights fake-quantized
the way zelmor quantizes them. Non-expert matrices follow the decode store
(multiplier from the f32 group maximum), routed experts the expert quantizer
(bf16 source, multiplier from the rounded bf16 scale)."""
from __future__ import annotations

import numpy as np

import moe_reference as ref
from test_decode_store import quantize_weight


def fake_quant_decode(w, group, bits):
    """[rows][cols] f32 -> the values the decode store's codes stand for."""
    return quantize_weight(np.asarray(w, np.float32), group, bits).astype(np.float32)


def fake_quant_expert(w, group, bits):
    """[rows][cols] f32 -> the values of the engine's expert codes (bf16 source)."""
    codes, scale = ref.quantize_weight(ref.bf16_round(w), group, bits)
    return (codes * np.repeat(scale, group, axis=1)).astype(np.float32)
