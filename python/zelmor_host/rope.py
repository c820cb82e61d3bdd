"""Rotary tables for the decode graph: `max_seq` rows of `dim / 2` cos and sin
values (f32), for the plain, linear and YaRN kinds."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from .model_config import RopeSpec, yarn_mscale


def inverse_frequencies(rope: RopeSpec) -> tuple[npt.NDArray[np.float32], float]:
    """(inv_freq [dim/2] f32, attention factor) as the model was trained with."""
    dim = rope.dim
    exponents = np.arange(0, dim, 2, dtype=np.float32) / np.float32(dim)
    pos_freqs = np.float32(rope.theta) ** exponents
    inv = (np.float32(1.0) / pos_freqs).astype(np.float32)
    if rope.kind == "default":
        return inv, 1.0
    if rope.kind == "linear":
        return (inv / np.float32(rope.factor)).astype(np.float32), 1.0
    if rope.kind != "yarn":
        raise ValueError(f"rope kind {rope.kind!r}")
    factor = rope.factor
    attention = rope.attention_factor
    if attention is None:
        if rope.mscale and rope.mscale_all_dim:
            attention = yarn_mscale(factor, rope.mscale) / yarn_mscale(factor, rope.mscale_all_dim)
        else:
            attention = yarn_mscale(factor)

    def correction_dim(rotations: float) -> float:
        return dim * math.log(rope.original_max_position_embeddings / (rotations * 2 * math.pi)) / (
            2 * math.log(rope.theta))

    low, high = correction_dim(rope.beta_fast), correction_dim(rope.beta_slow)
    if rope.truncate:
        low, high = math.floor(low), math.ceil(high)
    low, high = max(low, 0), min(high, dim - 1)
    if low == high:
        high += 0.001  # a zero-width ramp
    ramp = np.clip((np.arange(dim // 2, dtype=np.float32) - low) / (high - low), 0, 1).astype(np.float32)
    extrapolation = np.float32(1) - ramp
    interpolation = np.float32(1.0) / (np.float32(factor) * pos_freqs)
    inv = interpolation * (np.float32(1) - extrapolation) + inv * extrapolation
    return inv.astype(np.float32), float(attention)


def rope_tables(rope: RopeSpec, max_seq: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """(cos, sin), each a C-contiguous f32 array [max_seq][dim/2]."""
    inv, attention = inverse_frequencies(rope)
    angles = np.arange(max_seq, dtype=np.float32)[:, None] * inv[None, :]
    cos = np.ascontiguousarray(np.cos(angles) * np.float32(attention), dtype=np.float32)
    sin = np.ascontiguousarray(np.sin(angles) * np.float32(attention), dtype=np.float32)
    return cos, sin
