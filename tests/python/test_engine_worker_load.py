"""Load, accessors and the asynchronous worker through the host API."""
import glob
import threading

import numpy as np
import pytest

import moe_reference as ref
import zelmor
from engine_models import Model, random_activation


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return Model(tmp_path_factory.mktemp("worker"), hidden=128, inter=64, experts=6, top_k=2, layers=2, shared=1,
                 routed_scaling_factor=1.5)


@pytest.fixture()
def engine(model):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32)
    return e


def worker_threads():
    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        with open(path) as f:
            names.append(f.read().strip())
    return names.count("zelmor-moe-work")  # the kernel keeps 15 characters of a name


def test_accessors_and_bit_widths(model, tmp_path):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32, num_bits=8)
    assert (e.num_experts(), e.hidden_size(), e.intermediate_size(), e.top_k()) == (6, 128, 64, 2)
    assert (e.group_size(), e.num_moe_layers(), e.cpu_num_bits(), e.gpu_num_bits()) == (32, 2, 8, 4)
    assert (e.has_gguf(), e.has_unified(), e.is_marlin_format(), e.marlin_w2_padded_n()) == (False, True, True, 128)
    e.load(model.path, group_size=32, num_bits=8, cpu_num_bits=4)
    assert e.cpu_num_bits() == 4
    with pytest.raises(ValueError, match="^cpu_num_bits must be 4 or 8, got 6$"):
        e.load(str(tmp_path / "missing"), cpu_num_bits=6)
    with pytest.raises(ValueError, match=r"^gpu_num_bits must be 4 or 8 \(Marlin\), got 5$"):
        e.load(str(tmp_path / "missing"), gpu_num_bits=5)
    with pytest.raises(OverflowError):
        e.load(model.path, num_bits=256)
    # A failing load keeps the model that was there.
    with pytest.raises(RuntimeError):
        e.load(str(tmp_path / "missing"))
    assert e.hidden_size() == 128
    assert len(e.moe_forward(0, bytes(256), [1], [1.0])) == 512
    with pytest.raises(RuntimeError, match="^Cannot repack: weight store has multiple owners"):
        e.repack_experts_to_tiled()
    with pytest.raises(RuntimeError, match="^No weight store loaded$"):
        zelmor.ZelmorEngine().repack_experts_to_tiled()


def submit(e, act, ids, w, layer=0):
    e.submit_forward(layer, act.tobytes(), np.asarray(ids, np.int32).tobytes(), np.asarray(w, np.float32).tobytes(),
                     len(act) // 128)


def test_results_in_submission_order_equal_the_direct_forward(engine):
    rng = np.random.default_rng(1)
    batches = []
    for _ in range(2):
        act = np.concatenate([random_activation(rng, 128) for _ in range(2)])
        ids = np.array([[1, 4], [-1, -1]], np.int32)
        w = np.array([[0.7, 0.3], [1, 1]], np.float32)
        submit(engine, act, ids, w)
        batches.append((act, ids, w))
    for act, ids, w in batches:
        got = np.frombuffer(engine.sync_forward(), np.uint16)
        out = np.zeros(256, np.uint16)
        engine.forward_moe_direct(0, act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 2, 2)
        assert (got == out).all()
        assert not got[128:].any()
    with pytest.raises(RuntimeError, match="^No batch outstanding: call submit_forward first$"):
        engine.sync_forward()


def test_submission_checks_in_order(engine):
    a = bytes(256)
    with pytest.raises(ValueError, match="^Expected 256 activation bytes, got 255$"):
        engine.submit_forward(0, bytes(255), bytes(10), bytes(8), 1)
    with pytest.raises(ValueError, match=r"^topk_ids must be i32 bytes \(multiple of 4\), topk_weights must be f32"):
        engine.submit_forward(0, a, bytes(10), bytes(8), 1)
    with pytest.raises(ValueError, match=r"^topk_ids \(2\) and topk_weights \(1\) count mismatch$"):
        engine.submit_forward(0, a, bytes(8), bytes(4), 1)
    with pytest.raises(ValueError, match=r"^topk_ids len \(2\) not divisible by batch_size \(0\)$"):
        engine.submit_forward(0, b"", bytes(8), bytes(8), 0)
    with pytest.raises(TypeError):
        engine.submit_forward(0, bytearray(256), bytes(8), bytes(8), 1)
    with pytest.raises(RuntimeError, match="^No batch outstanding"):
        engine.sync_forward()  # nothing rejected reached the worker
    fresh = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        fresh.submit_forward(0, a, bytes(8), bytes(8), 1)
    with pytest.raises(RuntimeError, match="^Worker not started$"):
        fresh.sync_forward()


def test_bad_ids_and_back_pressure_guard(engine, model):
    act = random_activation(np.random.default_rng(2), 128)
    for _ in range(3):
        submit(engine, act, [1, 2], [0.5, 0.5])
    with pytest.raises(RuntimeError, match="^3 batches outstanding: call sync_forward before submitting more$"):
        submit(engine, act, [1, 2], [0.5, 0.5])
    for _ in range(3):
        assert len(engine.sync_forward()) == 256
    # Bad ids are refused before anything is queued; the worker keeps serving.
    for layer, ids, text in [(7, [1, 2], "MoE layer 7 out of range: 2 layers loaded"),
                             (0, [1, 99], "Expert id 99 out of range: the model has 6 experts"),
                             (0, [-1, 6], "Expert id 6 out of range: the model has 6 experts")]:
        with pytest.raises(ValueError, match=f"^{text}$"):
            submit(engine, act, ids, [0.5, 0.5], layer=layer)
    submit(engine, act, [1, 2], [0.5, 0.5])
    assert len(engine.sync_forward()) == 256
    with pytest.raises(RuntimeError, match="^No batch outstanding"):
        engine.sync_forward()
    engine.load(model.path, group_size=32)  # a fresh worker
    submit(engine, act, [1, 2], [0.5, 0.5])
    assert len(engine.sync_forward()) == 256


def test_reload_and_release_with_results_pending(model):
    before = worker_threads()  # engines of other tests may still be alive
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32)
    act = random_activation(np.random.default_rng(3), 128)
    for _ in range(3):
        submit(e, act, [0, 1], [0.5, 0.5])
    e.load(model.path, group_size=32)  # returns although nobody collected the results
    assert worker_threads() == before + 1
    with pytest.raises(RuntimeError, match="^No batch outstanding"):
        e.sync_forward()
    for _ in range(3):
        submit(e, act, [0, 1], [0.5, 0.5])
    del e  # release joins the worker without hanging
    assert worker_threads() == before


def test_skip_shared_worker_leaves_routed_sum_unscaled(model):
    e = zelmor.ZelmorEngine(skip_shared_experts=True)
    e.load(model.path, group_size=32)
    act = random_activation(np.random.default_rng(4), 128)
    submit(e, act, [3, 5], [0.25, 0.75], layer=1)
    got = np.frombuffer(e.sync_forward(), np.uint16)
    want = model.forward(1, act, [3, 5], [0.25, 0.75], with_shared=False)
    assert (got == ref.bf16_round(np.frombuffer(e.moe_forward(1, act.tobytes(), [3, 5], [0.25, 0.75]), np.float32))).all()
    assert np.abs(ref.bf16_to_f32(got) - want).max() <= 8e-3 * np.abs(want).max()
