"""Each MoE family, saved by transformers and loaded by the engine, against
transformers' own MoE block: with transformers' routing (moe_forward) and
self-routed (forward_moe_routed). The yardstick is the same block with its
expert weights fake-quantized as the engine quantizes them; the engine may
be off by at most 1.1 times that, and must choose the same experts."""
from __future__ import annotations

import numpy as np
import pytest

import zelmor
from family_models import FAMILIES, HIDDEN, TOKENS, Family, rel_l2

BITS = (8, 4)


@pytest.fixture(scope="module", params=sorted(FAMILIES))
def family(request, tmp_path_factory):
    return Family(request.param, str(tmp_path_factory.mktemp(request.param)))


@pytest.fixture(scope="module")
def engines(family):
    out = {}
    for bits in BITS:
        e = zelmor.ZelmorEngine(parallel=True)
        e.load(family.model_dir, num_bits=bits, gpu_num_bits=bits)
        out[bits] = e
    return out


def bf16_to_f32(bits: np.ndarray) -> np.ndarray:
    return (bits.astype(np.uint32) << 16).view(np.float32)


def host_routed_outputs(family, engine, ids, weights, m):
    act = family.activation_bits()
    out = np.empty((TOKENS, HIDDEN), np.float32)
    for t in range(TOKENS):
        raw = engine.moe_forward(m, act[t].tobytes(), [int(i) for i in ids[t]], [float(w) for w in weights[t]])
        out[t] = np.frombuffer(raw, np.float32)
    return out


def self_routed_outputs(family, engine, m):
    scoring, norm = family.routing_setup()
    n_layers = engine.num_moe_layers()
    engine.set_routing_config(scoring, norm, engine.top_k(), engine.num_experts(), HIDDEN, n_layers)
    gate, bias = family.router_bytes(m)
    engine.set_routing_weights(m, gate, bias)
    act = np.ascontiguousarray(family.activation_bits())
    out = np.zeros((TOKENS, HIDDEN), np.uint16)
    for t in range(TOKENS):
        engine.forward_moe_routed(m, act[t].ctypes.data, out[t].ctypes.data)
    return bf16_to_f32(out)


@pytest.mark.parametrize("bits", BITS)
def test_layers_match_transformers_within_quantization_error(family, engines, bits):
    engine = engines[bits]
    assert engine.num_moe_layers() == len(family.blocks)
    gs = engine.group_size()
    for m in range(len(family.blocks)):
        ref = family.reference(m)
        yard = rel_l2(family.yardstick(m, gs, bits), ref)
        ids, weights = family.routing(m)

        given = host_routed_outputs(family, engine, ids, weights, m)
        err = rel_l2(given, ref)
        assert err <= 1.1 * yard, f"{family.name} INT{bits} layer {m}: {err:.4f} vs yardstick {yard:.4f}"

        routed = self_routed_outputs(family, engine, m)
        # Same experts and weights: the two differ only by the bf16 output.
        per_token = np.linalg.norm(routed - given, axis=1) / np.linalg.norm(given, axis=1)
        moved = [t for t in range(TOKENS) if per_token[t] > 0.02]
        assert not moved, f"{family.name} INT{bits} layer {m}: tokens {moved} chose other experts"
        err = rel_l2(routed, ref)
        assert err <= 1.1 * yard, f"{family.name} INT{bits} self-routed layer {m}: {err:.4f} vs {yard:.4f}"


def test_shared_expert_gate_is_exported_for_gated_families(family, engines):
    engine = engines[4]
    gated = family.name in ("qwen2_moe", "qwen3_next")
    for m, block in enumerate(family.blocks):
        if gated:
            want = block.shared_expert_gate.weight.detach().reshape(-1)
            got = bf16_to_f32(np.frombuffer(engine.get_shared_expert_gate(m), np.uint16))
            np.testing.assert_array_equal(got, want.numpy())
        else:
            with pytest.raises(RuntimeError, match="No shared expert gate"):
                engine.get_shared_expert_gate(m)
    has_shared = gated or family.name.startswith("deepseek") or family.name in ("glm4_moe", "dots1", "ernie4_5_moe")
    if has_shared:
        assert all(len(b) > 0 for b in engine.get_shared_expert_weights(0))
    else:
        with pytest.raises(RuntimeError, match="No shared experts"):
            engine.get_shared_expert_weights(0)
