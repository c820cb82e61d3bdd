"""The decode store's router and shared expert as host calls, and the
expert store borrowed from an engine."""
import numpy as np
import pytest

import zelmor
from decode_models import addr, run_logged, silu
from test_decode_store import quantize_act, quantize_weight

RNG = np.random.default_rng(11)


def route(s, rid, h, topk, scoring, norm, **kw):
    ids = np.full(topk, -1, np.int32)
    w = np.full(topk, np.nan, np.float32)
    s.moe_route(rid, addr(h), addr(ids), addr(w), topk, scoring, norm, **kw)
    return ids.tolist(), w


def test_moe_route_host_call():
    s = zelmor.CpuDecodeStore()
    gate = RNG.standard_normal((8, 64)).astype(np.float32)
    corr = np.zeros(8, np.float32)
    corr[5] = 10.0
    plain = s.store_route_weight(addr(gate), 8, 64)
    corrected = s.store_route_weight(addr(gate), 8, 64, None, 0, addr(corr), 8)
    h = RNG.standard_normal(64).astype(np.float32)
    logits = gate.astype(np.float64) @ h
    order = np.argsort(-logits, kind="stable")
    ids, w = route(s, plain, h, 3, 1, True)
    assert ids == order[:3].tolist() and abs(w.sum() - 1) < 1e-6
    ids, w = route(s, corrected, h, 2, 0, False)
    assert ids[0] == 5 and w[0] == pytest.approx(1 / (1 + np.exp(-logits[5])), rel=1e-5)
    ids2, w2 = route(s, plain, h, 2, 2, False)
    assert ids2 == order[:2].tolist() and abs(w2.sum() - 1) < 1e-6
    # no grouping (None or one group) is the plain router, bit for bit
    base = route(s, plain, h, 3, 0, True)
    for kw in ({"n_group": 1, "topk_group": 1}, {"n_group": None}):
        got = route(s, plain, h, 3, 0, True, **kw)
        assert got[0] == base[0] and got[1].tobytes() == base[1].tobytes()
    # two groups of four, keep one: every choice comes from one group
    ids, _ = route(s, plain, h, 3, 0, True, n_group=2, topk_group=1, topk_method="noaux_tc")
    assert len({i // 4 for i in ids}) == 1
    with pytest.raises(ValueError, match=r"route_id 2 out of range \(2\)"):
        route(s, 2, h, 1, 0, False)
    with pytest.raises(ValueError, match="Unknown scoring_func: 3"):
        route(s, plain, h, 1, 3, False)
    with pytest.raises(ValueError, match="topk_group"):
        route(s, plain, h, 1, 0, False, n_group=2, topk_group=3)
    with pytest.raises(zelmor.InternalFault, match="k <= n"):
        route(s, plain, h, 9, 0, False)


def test_fused_shared_expert_matches_numpy():
    s = zelmor.CpuDecodeStore(group_size=32)
    gu = (RNG.standard_normal((128, 64)) * 0.2).astype(np.float32)
    dn = (RNG.standard_normal((64, 64)) * 0.2).astype(np.float32)
    gu_id = s.store_weight_f32(addr(gu), 128, 64, 4)
    dn_id = s.store_weight_f32(addr(dn), 64, 64, 4)
    x = RNG.standard_normal(64).astype(np.float32)
    out = np.full(64, np.nan, np.float32)
    s.fused_shared_expert(gu_id, dn_id, addr(x), addr(out))
    t = quantize_weight(gu, 32, 4) @ quantize_act(x, 32)
    act = (silu(t[:64]) * t[64:]).astype(np.float32)
    want = quantize_weight(dn, 32, 4) @ quantize_act(act, 32)
    np.testing.assert_allclose(out, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


def test_tiled_repack_waits_for_the_only_holder(tmp_path):
    code = """
before = m.step(3, 0)
m.store.repack_to_tiled()   # the engine still holds the expert store
assert m.step(3, 0).tobytes() == before.tobytes()
del m.engine
m.store.repack_to_tiled()
assert m.step(3, 0).tobytes() == before.tobytes()
"""
    err = run_logged(tmp_path, code, kind="gqa_dense_moe")
    # the engine tiles its experts at load, so the sole holder finds nothing left to do
    assert err.count("the expert store has several holders") == 1
    assert "Repacked to tiled layout: 12 weights + 0 experts" in err
    assert "Repacked to tiled layout: 0 weights + 0 experts" in err
