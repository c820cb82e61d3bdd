"""Attention caches in bf16 / f16: prompt blocks and decode steps give the same
bits at the new precision, the logits stay within a stated bound of the f32
caches, and every cache row holds its f32 value rounded once."""
import numpy as np
import pytest
from host_models import write_tiny_model

from zelmor_host.decode_weights import bf16_bits
from zelmor_host.model import Model

# GQA, GQA with a sliding window and sinks, MLA.
FAMILIES = ("qwen3_moe", "gpt_oss", "deepseek_v2")
# Relative L2 of the logits against f32 caches over 40 positions (measured: bf16 1.2-2.2e-3, f16 1.7-4.3e-4).
BOUND = {"bf16": 2e-2, "f16": 3e-3}


@pytest.fixture(scope="module", params=FAMILIES)
def family(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(request.param)
    write_tiny_model(str(path), request.param)
    ids = np.random.default_rng(11).integers(0, 512, 40).tolist()
    f32 = Model.from_pretrained(str(path), threads=2, max_seq=48)
    return request.param, str(path), ids, f32, f32.logits_for(ids)


def rounded(a, kv_dtype):
    return bf16_bits(a) if kv_dtype == "bf16" else a.astype(np.float16).view(np.uint16)


@pytest.mark.parametrize("kv_dtype", ["bf16", "f16"])
def test_half_caches_match_steps_and_stay_near_f32(family, kv_dtype):
    name, path, ids, f32, want = family
    m = Model.from_pretrained(path, threads=2, max_seq=48, kv_dtype=kv_dtype)
    got = m.logits_for(ids)
    caches = {k: a.copy() for k, a in m.state.items() if k[0] in ("k", "v", "ckv", "kpe")}
    assert caches and all(a.dtype == np.uint16 for a in caches.values())
    m.reset()
    steps = np.stack([m.step(t).copy() for t in ids])
    assert np.array_equal(steps, got), f"{name} {kv_dtype}: max diff {np.abs(steps - got).max()}"
    for k, a in caches.items():
        assert np.array_equal(m.state[k], a), (name, k)
    err = np.linalg.norm(got - want) / np.linalg.norm(want)
    assert 0 < err <= BOUND[kv_dtype], f"{name} {kv_dtype}: {err:.2e}"
    # The first attention layer sees the same rows as with f32 caches: each stored rounded once.
    first = min(k[1] for k in caches)
    f32.logits_for(ids)
    for k in caches:
        if k[1] == first:
            assert np.array_equal(m.state[k][:len(ids)], rounded(f32.state[k][:len(ids)], kv_dtype)), (name, k)


def test_unknown_kv_dtype_is_refused(family):
    with pytest.raises(ValueError, match="kv_dtype must be one of f32, bf16, f16, got 'f8'"):
        Model.from_pretrained(family[1], kv_dtype="f8")
