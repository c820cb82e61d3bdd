"""A numpy model of the MoE engine's arithmetic, written from its definition:
grouped INT4/INT8 weights with bf16 scales, INT16 activations with f32 group
scales, exact integer dot products per group folded into f32, SiLU or the
clamped SwiGLU, weighted sum in position order, shared expert, bf16 rounding.

The fused SiLU kernel uses a hardware reciprocal estimate that numpy cannot
reproduce bit for bit, so callers compare with a small tolerance."""
from __future__ import annotations

import numpy as np

LOG2E = np.float32(np.frombuffer(np.uint32(0x3FB8AA3B).tobytes(), np.float32)[0])
POLY = [np.frombuffer(np.uint32(b).tobytes(), np.float32)[0]
        for b in (0x3AAEC3FF, 0x3C1D955B, 0x3D635844, 0x3E75FDF0, 0x3F317218)]


def bf16_round(x: np.ndarray) -> np.ndarray:
    """f32 -> bf16 bits, round to nearest even on the pattern."""
    u = np.asarray(x, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bf16_to_f32(bits: np.ndarray) -> np.ndarray:
    return (np.asarray(bits, np.uint16).astype(np.uint32) << 16).view(np.float32)


def round_half_away(x: np.ndarray) -> np.ndarray:
    # floor(x + 0.5) would round 0.49999997 up: the sum itself rounds to 1.
    t = np.trunc(x)
    return t + np.sign(x) * (np.abs(x - t) >= 0.5)


def quantize_weight(w_bits: np.ndarray, group_size: int, num_bits: int):
    """[rows][cols] bf16 bits -> (int codes [rows][cols], f32 scales [rows][cols/g])."""
    w = bf16_to_f32(w_bits)
    rows, cols = w.shape
    g = w.reshape(rows, cols // group_size, group_size)
    amax = np.abs(g).max(axis=2).astype(np.float32)
    qmax = np.float32(7 if num_bits == 4 else 127)
    scale = np.where(amax == 0, np.float32(1), amax / qmax).astype(np.float32)
    scale = bf16_to_f32(bf16_round(scale))
    mult = np.where(scale == 0, np.float32(0), np.float32(1) / scale).astype(np.float32)
    q = round_half_away((g * mult[:, :, None]).astype(np.float32))
    lo, hi = (-8, 7) if num_bits == 4 else (-128, 127)
    return np.clip(q, lo, hi).astype(np.int64).reshape(rows, cols), scale


def quantize_activation(x: np.ndarray, group_size: int, ties_even: bool = False):
    x = np.asarray(x, np.float32)
    g = x.reshape(-1, group_size)
    amax = np.abs(g).max(axis=1).astype(np.float32)
    pos = amax > 0
    safe = np.where(pos, amax, np.float32(1))
    scale = np.where(pos, safe / np.float32(32767), np.float32(1)).astype(np.float32)
    mult = np.where(pos, np.float32(32767) / safe, np.float32(0)).astype(np.float32)
    y = (g * mult[:, None]).astype(np.float32)
    q = np.rint(y) if ties_even else round_half_away(y)
    return np.clip(q, -32768, 32767).astype(np.int64).reshape(-1), scale


def matvec(codes, wscale, act_codes, act_scale, group_size):
    """out[n] = sum_g fma(float(sum_k a*w), act_scale[g]*w_scale[n][g], out[n])."""
    rows, cols = codes.shape
    groups = cols // group_size
    acc = (codes.reshape(rows, groups, group_size) * act_codes.reshape(groups, group_size)[None]).sum(axis=2)
    out = np.zeros(rows, np.float32)
    for g in range(groups):
        s = (act_scale[g] * wscale[:, g]).astype(np.float32)
        out = (acc[:, g].astype(np.float64) * s.astype(np.float64) + out.astype(np.float64)).astype(np.float32)
    return out


def fast_exp(t: np.ndarray) -> np.ndarray:
    """2^(clamp(t, -20, 20) * log2 e) by the polynomial."""
    t = np.clip(np.asarray(t, np.float32), -20, 20).astype(np.float32)
    y = (t * LOG2E).astype(np.float32)
    fl = np.floor(y)
    f = (y - fl).astype(np.float32)
    p = np.float64(POLY[0])
    for c in POLY[1:] + [np.float32(1)]:
        p = (f.astype(np.float64) * p + np.float64(c)).astype(np.float32)
    return (p * np.ldexp(np.float32(1), fl.astype(np.int32))).astype(np.float32)


class Expert:
    """One expert (gate [I][H], up [I][H], down [H][I] bf16 bits), quantized."""

    def __init__(self, gate, up, down, group_size, num_bits, biases=None):
        self.g = quantize_weight(gate, group_size, num_bits)
        self.u = quantize_weight(up, group_size, num_bits)
        self.d = quantize_weight(down, group_size, num_bits)
        self.inter = gate.shape[0]
        self.gs = group_size
        self.biases = biases  # (gate [I], up [I], down [H]) f32 or None

    def forward(self, act_codes, act_scale, swiglu_limit=0.0, alpha=1.702):
        gate = matvec(*self.g, act_codes, act_scale, self.gs)
        up = matvec(*self.u, act_codes, act_scale, self.gs)
        if self.biases is not None:
            gate = (gate + self.biases[0]).astype(np.float32)
            up = (up + self.biases[1]).astype(np.float32)
        scalar = swiglu_limit > 0 or self.inter % 8 or self.gs % 8
        if swiglu_limit > 0:
            lim = np.float32(swiglu_limit)
            gg = np.minimum(gate, lim)
            uu = np.clip(up, -lim, lim)
            e = fast_exp((-np.float32(alpha) * gg).astype(np.float32))
            h = ((np.float32(1) / (e + np.float32(1))) * gg * (uu + np.float32(1))).astype(np.float32)
        else:
            e = fast_exp(-gate)
            h = ((np.float32(1) / (e + np.float32(1))) * gate * up).astype(np.float32)
        codes, scale = quantize_activation(h, self.gs, ties_even=not scalar)
        out = matvec(*self.d, codes, scale, self.gs)
        if self.biases is not None:
            out = (out + self.biases[2]).astype(np.float32)
        return out


def layer_forward(act_bits, experts, ids, weights, shared=None, rsf=1.0, group_size=32, swiglu_limit=0.0):
    codes, scale = quantize_activation(bf16_to_f32(act_bits), group_size)
    out = np.zeros(len(act_bits), np.float32)
    for i, w in zip(ids, weights):
        out = (experts[i].forward(codes, scale, swiglu_limit) * np.float32(w) + out).astype(np.float32)
    if shared is not None:
        out = (out * np.float32(rsf) + shared.forward(codes, scale, swiglu_limit)).astype(np.float32)
    return out


def route(logits, scoring, norm, topk, bias=None, clamped=False):
    """Expert ids and weights from f32 router logits."""
    logits = np.asarray(logits, np.float32)
    n = len(logits)

    def argmax_rounds(vals):
        chosen = []
        for _ in range(topk):
            best, idx = -np.inf, None
            for e in range(n):
                if e not in chosen and vals[e] > best:
                    best, idx = vals[e], e
            chosen.append(idx)
        return chosen

    if clamped:
        vals = logits + bias if bias is not None else logits
        ids = argmax_rounds(vals)
        m = max(vals[i] for i in ids)
        ex = [np.float32(np.exp(np.float32(vals[i] - m))) for i in ids]
        s = np.float32(sum(ex))
        return ids, [np.float32(x / s) for x in ex]
    if scoring == "sigmoid":
        scores = (1 / (np.exp(-logits) + 1)).astype(np.float32)
    else:
        ex = np.exp(logits - logits.max()).astype(np.float32)
        scores = (ex / ex.sum()).astype(np.float32)
    vals = scores + bias if bias is not None else scores
    ids = argmax_rounds(vals)
    w = [scores[i] for i in ids]
    if norm:
        s = np.float32(sum(w))
        if s > 0:
            w = [np.float32(x / s) for x in w]
    return ids, w
