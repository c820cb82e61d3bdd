"""A warm load serves the Marlin experts from the mapped cache: results and
exports do not change when the caches are replaced on disk, and a decode store
holding the weight store keeps it (and its mappings) after the engine goes."""
import gc
import glob
import os

import numpy as np

import zelmor
from decode_models import KINDS, DecodeModel
from engine_models import Model, assert_close, random_activation

TYPES = ("w13_packed", "w13_scales", "w2_packed", "w2_scales")


def replace_caches(model_dir):
    """What another process's rebuild does: new files renamed over the caches."""
    caches = glob.glob(os.path.join(model_dir, ".zelmor_cache", "*.bin"))
    assert caches
    for path in caches:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        for i in range(64, len(data)):
            data[i] ^= 0x5A
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.replace(path + ".new", path)


def snapshot(engine, act):
    exports = [getattr(engine, f"get_expert_{t}")(layer) for layer in range(2) for t in TYPES]
    forwards = [engine.moe_forward(layer, act.tobytes(), [4, 1, 5], [0.5, 0.3, 0.2]) for layer in range(2)]
    return exports, forwards, engine.get_shared_expert_weights(0)


def test_replaced_caches_leave_a_loaded_engine_unchanged(tmp_path):
    m = Model(tmp_path / "m", hidden=128, inter=64, experts=6, top_k=3, layers=2, shared=1)
    zelmor.ZelmorEngine().load(m.path, group_size=32)  # builds the caches
    engine = zelmor.ZelmorEngine()
    engine.load(m.path, group_size=32)  # a warm load: maps them
    act = random_activation(np.random.default_rng(4), 128)
    before = snapshot(engine, act)
    assert_close(np.frombuffer(before[1][0], np.float32), m.forward(0, act, [4, 1, 5], [0.5, 0.3, 0.2]))
    replace_caches(m.path)
    assert snapshot(engine, act) == before


def test_decode_store_keeps_the_weight_store_after_the_engine_goes(tmp_path):
    m = DecodeModel(tmp_path / "a", **KINDS["gqa_dense_moe"])
    twin = DecodeModel(tmp_path / "b", **KINDS["gqa_dense_moe"])  # same weights, engine kept
    first = m.step(3, 0)
    assert first.tobytes() == twin.step(3, 0).tobytes()
    assert_close(first, m.reference_step(3, 0), rel=5e-3)
    model_dir = m.engine_model.path
    del m.engine
    gc.collect()
    replace_caches(model_dir)
    for pos, token in enumerate([17, 5], start=1):
        got = m.step(token, pos)
        assert got.tobytes() == twin.step(token, pos).tobytes()
        assert_close(got, m.reference_step(token, pos), rel=5e-3)
