"""Marlin expert export: getters, writes into bytearrays and raw memory, the
capacity checks (nothing written on failure), and the access flag while a
copy runs without the GIL."""
import threading

import numpy as np
import pytest

import zelmor
from engine_models import Model

TYPES = ("w13_packed", "w13_scales", "w2_packed", "w2_scales")


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    m = Model(tmp_path_factory.mktemp("export"), hidden=128, inter=64, experts=6, top_k=2, layers=2, shared=1)
    e = zelmor.ZelmorEngine()
    e.load(m.path, group_size=32)
    return e


def per_expert(e, layer=0):
    return [len(getattr(e, f"get_expert_{t}")(layer, 0, 1)) for t in TYPES]


def test_getters_concatenate_in_request_order(engine):
    sizes = per_expert(engine)
    whole = [getattr(engine, f"get_expert_{t}")(0) for t in TYPES]
    assert [len(w) for w in whole] == [6 * s for s in sizes]
    assert engine.get_expert_w13_packed(0, start=2, end=2) == b""
    assert engine.get_expert_w2_scales(0, 2, 4) == whole[3][2 * sizes[3]:4 * sizes[3]]
    s = sizes[3]
    assert engine.get_experts_batch(0, [5, 5], "w2_scales") == whole[3][5 * s:6 * s] * 2
    allb = engine.get_experts_all_batch(0, (4, 1))
    assert allb == tuple(w[4 * z:5 * z] + w[z:2 * z] for w, z in zip(whole, sizes))
    with pytest.raises(ValueError, match="^Unknown weight_type: 'w2_scale'. Expected one of: w13_packed, "):
        engine.get_experts_batch(0, [0], "w2_scale")
    with pytest.raises(TypeError):
        engine.get_experts_batch(0, "0", "w2_scales")
    for bad in (lambda: engine.get_expert_w13_packed(0, 3, 2), lambda: engine.get_experts_batch(0, [6], "w13_packed"),
                lambda: engine.get_expert_w13_packed(2)):
        with pytest.raises(BaseException) as info:
            bad()
        assert not isinstance(info.value, Exception)
    shared = engine.get_shared_expert_weights(1)
    assert len(shared) == 4 and all(len(x) > 0 for x in shared)


def test_writes_fill_from_offset_zero_and_keep_extra_bytes(engine):
    sizes = per_expert(engine)
    whole = [getattr(engine, f"get_expert_{t}")(0) for t in TYPES]
    bufs = [bytearray(b"\xee" * (6 * s + 3)) for s in sizes]
    engine.write_experts_all_into(0, *bufs)
    for b, w in zip(bufs, whole):
        assert bytes(b[:len(w)]) == w and b[len(w):] == b"\xee" * 3
    bufs = [bytearray(2 * s) for s in sizes]
    engine.write_experts_range_into(0, 1, 3, *bufs)
    assert [bytes(b) for b in bufs] == [w[s:3 * s] for w, s in zip(whole, sizes)]
    arrs = [np.full(2 * s + 5, 0xEE, np.uint8) for s in sizes]
    args = [v for a, s in zip(arrs, sizes) for v in (a.ctypes.data, 2 * s)]
    engine.write_experts_range_into_pinned(0, 4, 6, *args)
    for a, w, s in zip(arrs, whole, sizes):
        assert a[:2 * s].tobytes() == w[4 * s:] and (a[2 * s:] == 0xEE).all()
    shared = engine.get_shared_expert_weights(0)
    sbufs = [bytearray(len(x)) for x in shared]
    engine.write_shared_expert_into(0, *sbufs)
    assert tuple(bytes(b) for b in sbufs) == shared
    sarrs = [np.zeros(len(x), np.uint8) for x in shared]
    engine.write_shared_expert_into_pinned(0, *[v for a in sarrs for v in (a.ctypes.data, a.size)])
    assert tuple(a.tobytes() for a in sarrs) == shared


def test_write_failures_touch_nothing(engine):
    sizes = per_expert(engine)
    need = [6 * s for s in sizes]
    for short in range(4):
        bufs = [bytearray(b"\x11" * (n - (1 if i == short else 0))) for i, n in enumerate(need)]
        before = [bytes(b) for b in bufs]
        name = ("w13p_buf", "w13s_buf", "w2p_buf", "w2s_buf")[short]
        with pytest.raises(ValueError, match=f"^{name} too small: {need[short] - 1} < {need[short]}$"):
            engine.write_experts_all_into(0, *bufs)
        assert [bytes(b) for b in bufs] == before
        with pytest.raises(ValueError, match=f"^{name} too small$"):
            engine.write_experts_range_into(0, 0, 6, *bufs)
        arrs = [np.zeros(len(b), np.uint8) for b in bufs]
        with pytest.raises(ValueError, match=f"^{name[:-4]} buffer too small$"):
            engine.write_experts_range_into_pinned(0, 0, 6, *[v for a in arrs for v in (a.ctypes.data, a.size)])
        assert not any(a.any() for a in arrs)
    bufs = [bytearray(n) for n in need]
    with pytest.raises(ValueError, match=r"^Invalid range \[3, 3\), layer has 6 experts$"):
        engine.write_experts_range_into(0, 3, 3, *bufs)
    with pytest.raises(ValueError, match=r"^Invalid range \[2, 7\), layer has 6 experts$"):
        engine.write_experts_range_into_pinned(0, 2, 7, *([0, 0] * 4))
    with pytest.raises(TypeError):
        engine.write_experts_all_into(0, bytes(need[0]), *bufs[1:])
    with pytest.raises(ValueError, match="^Shared expert buffer too small$"):
        engine.write_shared_expert_into(0, *[bytearray(0)] * 4)
    with pytest.raises(OverflowError):
        engine.write_shared_expert_into_pinned(0, -1, 0, 0, 0, 0, 0, 0, 0)


def test_no_shared_experts_and_no_model(tmp_path):
    m = Model(tmp_path, hidden=128, inter=64, experts=4, top_k=2, layers=1)
    e = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError, match="^Model not loaded$"):
        e.get_expert_w13_packed(0)
    e.load(m.path, group_size=32)
    with pytest.raises(RuntimeError, match="^No shared experts$"):
        e.write_shared_expert_into(0, *[bytearray(1)] * 4)
    with pytest.raises(RuntimeError, match="^No shared experts$"):
        e.get_shared_expert_weights(0)


def test_exclusive_call_during_a_copy_is_refused_and_a_shared_one_runs(tmp_path):
    m = Model(tmp_path, hidden=512, inter=256, experts=32, top_k=2, layers=1)
    e = zelmor.ZelmorEngine()
    e.load(m.path, group_size=64)
    sizes = [len(getattr(e, f"get_expert_{t}")(0)) for t in TYPES]
    bufs = [bytearray(s) for s in sizes]
    stop = threading.Event()

    def copier():
        while not stop.is_set():
            e.write_experts_all_into(0, *bufs)

    t = threading.Thread(target=copier)
    t.start()
    seen = None
    try:
        for _ in range(200000):
            try:
                e.set_routing_config("sigmoid", False, 1, 32, 512, 1)
            except RuntimeError as err:
                # The copier still holds the engine: it needs the GIL, which this thread has, to let go.
                seen = (str(err), e.hidden_size())
                break
    finally:
        stop.set()
        t.join()
    assert seen == ("Already borrowed", 512)
