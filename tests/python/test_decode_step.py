"""The whole decode step of small models of each kind against a numpy
reference over several positions, at one and two pool threads, and the
step's refusals before anything is written."""
import os
import subprocess
import sys

import numpy as np
import pytest

import zelmor
from decode_models import KINDS, MAX_SEQ, VOCAB, DecodeModel, addr, run_logged
from engine_models import assert_close

TOKENS = [3, 17, 5, 40, 17]


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_step_matches_reference_over_positions(tmp_path, kind):
    m = DecodeModel(tmp_path, **KINDS[kind])
    for pos, tok in enumerate(TOKENS):
        got = m.step(tok, pos)
        assert np.isfinite(got).all()
        assert_close(got, m.reference_step(tok, pos), rel=5e-3)


def logits_at_threads(tmp_path, kind, threads):
    here = os.path.dirname(__file__)
    code = (f"import zelmor; zelmor.ZelmorEngine(num_threads={threads}); from decode_models import DecodeModel, KINDS;"
            f"m = DecodeModel({str(tmp_path)!r}, **KINDS[{kind!r}]);"
            "import sys; [sys.stdout.write(m.step(t, p).tobytes().hex() + '\\n') for p, t in enumerate([3, 17, 5])]")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.join(here, "..", "fixtures"),
                                                       os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_same_logits_at_one_and_two_threads(tmp_path, kind):
    one = logits_at_threads(tmp_path / "one", kind, 1)
    assert one and one == logits_at_threads(tmp_path / "two", kind, 2)


def test_repeated_step_without_linear_attention_is_identical(tmp_path):
    m = DecodeModel(tmp_path, **KINDS["gqa_dense_moe"])
    m.step(3, 0)
    first = m.step(17, 1)
    assert m.step(17, 1).tobytes() == first.tobytes()


@pytest.mark.parametrize("token, pos, exc, msg", [
    (VOCAB, 0, ValueError, f"token_id {VOCAB} out of range"),
    (1, MAX_SEQ, ValueError, f"position {MAX_SEQ} not below kv_max_seq"),
])
def test_bad_token_or_position_writes_nothing(tmp_path, token, pos, exc, msg):
    m = DecodeModel(tmp_path, **KINDS["gqa_dense_moe"])
    before = [d["kc"].copy() for d in m.spec]
    out = np.full(VOCAB, 7, np.float32)
    with pytest.raises(exc, match=msg):
        m.store.decode_step(token, pos, addr(out))
    assert (out == 7).all()
    assert all((d["kc"] == b).all() for d, b in zip(m.spec, before))


def test_rotary_tables_bound_the_position(tmp_path):
    m = DecodeModel(tmp_path, **KINDS["gqa_dense_moe"])
    short = np.zeros((2, 4), np.float32)
    m.store.set_decode_rope(addr(short), addr(short), 4, 2)
    with pytest.raises(ValueError, match="position 2 not below the rotary tables' rows 2"):
        out = np.zeros(VOCAB, np.float32)
        m.store.decode_step(1, 2, addr(out))


def test_graph_setup_errors():
    s = zelmor.CpuDecodeStore(group_size=32)
    for call in (lambda: s.finalize_decode(), lambda: s.decode_step(0, 0, np.zeros(1, np.float32).ctypes.data), lambda: s.set_decode_layer_dense(0, 0, 0, 0),
                 lambda: s.set_decode_layer_moe(0, 0, 0), lambda: s.set_decode_state(0, 1, [], [], [], []),
                 lambda: s.generate_batch(0, 0, 1, 0.0, 0, 1.0, [])):
        with pytest.raises(RuntimeError, match="Call configure_decode first"):
            call()
    w = np.zeros((8, 32), np.float32)
    lm = s.store_weight_f32(addr(w), 8, 32, 4)
    ones = np.ones(32, np.float32)
    n = s.store_norm_weight(addr(ones), 32)
    emb = np.zeros((8, 32), np.float32)
    s.configure_decode(32, 1, 1e-6, n, lm, 8, 1, 0, False, 1.0, addr(emb))
    s.add_decode_gqa_layer(n, n, lm, lm, lm, lm, 0, 0, 0, 0, False, 1, 1, 8, 1.0)
    kc = np.zeros((4, 8), np.float32)
    s.set_decode_state(0, 4, [addr(kc)], [addr(kc)], [0], [0])
    logits = np.zeros(8, np.float32)
    out = addr(logits)
    with pytest.raises(RuntimeError, match="Call finalize_decode"):
        s.decode_step(0, 0, out)
    s.finalize_decode()
    with pytest.raises(RuntimeError, match="Layer 0 has no MLP"):
        s.decode_step(0, 0, out)
    with pytest.raises(zelmor.InternalFault, match="layer_idx 1"):
        s.set_decode_layer_dense(1, lm, lm, lm)
    gate = np.zeros((2, 32), np.float32)
    route = s.store_route_weight(addr(gate), 2, 32)
    s.set_decode_layer_moe(0, route, 0)
    s.finalize_decode()
    with pytest.raises(RuntimeError, match="call set_moe_store first"):
        s.decode_step(0, 0, out)
    with pytest.raises(TypeError, match="ZelmorEngine"):
        s.set_moe_store(object())
    with pytest.raises(RuntimeError, match="Engine has no weight store"):
        s.set_moe_store(zelmor.ZelmorEngine())


@pytest.mark.parametrize("timing, interval, reports", [
    ("1", "+5", [5, 10, 15, 20]), ("1", "abc", [20]), ("1", "-5", [20]), ("true", "+5", []), (None, None, []),
])
def test_timing_report_from_environment(tmp_path, timing, interval, reports):
    env = {k: v for k, v in (("ZELMOR_CPU_DECODE_TIMING", timing), ("ZELMOR_TIMING_INTERVAL", interval)) if v}
    err = run_logged(tmp_path, "for i in range(20): m.step(3, i % 4)", kind="gqa_dense_moe", **env)
    heads = [line for line in err.splitlines() if "=== CPU DECODE TIMING" in line]
    assert [int(h.split("(")[1].split()[0]) for h in heads] == reports
    if reports:
        for prefix in ("  norm:         ", "  gqa_attn:     ", "  moe_experts:  ", "  moe_shared:      0.0 ms",
                       "  dense_mlp:    ", "  lm_head:      ", "  overhead:     "):
            assert prefix in err
        assert "mla_proj" not in err
