"""Every expert cache belongs to what it was built from: other shards in the
same directory, or another checkpoint of the same config and folder name
under one cache root, never run the first one's experts; an existing cache at
another group size does not override the requested one; anything at a cache
path that does not load is rebuilt."""
import os

import numpy as np
import pytest

import zelmor
from engine_models import Model, assert_close, random_activation
from safetensors_files import write_model_dir

IDS, WEIGHTS = [1, 3], [0.4, 0.6]


def forward(engine, model, layer=0, seed=2):
    act = random_activation(np.random.default_rng(seed), model.H)
    got = np.frombuffer(engine.moe_forward(layer, act.tobytes(), IDS, WEIGHTS), np.float32)
    return got, model.forward(layer, act, IDS, WEIGHTS)


def loaded(model, **kw):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=model.group_size, **kw)
    return e


def rewrite_weights(model, factor):
    """Other expert weights in the same directory; config.json keeps its bytes."""
    config = open(os.path.join(model.path, "config.json"), "rb").read()
    model.tensors = {k: (v.astype(np.float32) * factor).astype(v.dtype) for k, v in model.tensors.items()}
    model._experts = {}
    write_model_dir(model.path, model.config, model.tensors)
    assert open(os.path.join(model.path, "config.json"), "rb").read() == config


def test_changed_shards_rebuild_the_caches(tmp_path):
    model = Model(tmp_path / "m", hidden=128, inter=64, experts=4, top_k=2, layers=2, shared=1)
    loaded(model)
    rewrite_weights(model, -0.5)
    e = loaded(model)
    got, want = forward(e, model, layer=1)
    assert_close(got, want)
    # The Marlin experts were rebuilt too: as a build from scratch gives them.
    fresh = loaded(model, cache_dir=str(tmp_path / "fresh"))
    assert e.get_expert_w13_packed(1, 0, 4) == fresh.get_expert_w13_packed(1, 0, 4)


def test_two_checkpoints_of_one_config_and_name_never_share_caches(tmp_path):
    root = tmp_path / "caches"
    a = Model(tmp_path / "a" / "ckpt", hidden=128, inter=64, experts=4, top_k=2, layers=1)
    b = Model(tmp_path / "b" / "ckpt", hidden=128, inter=64, experts=4, top_k=2, layers=1)
    rewrite_weights(b, 2.0)
    ea, eb = loaded(a, cache_dir=str(root)), loaded(b, cache_dir=str(root))
    folders = sorted(os.listdir(root))
    assert len(folders) == 2 and all(f.endswith("-ckpt") for f in folders)
    for e, m in ((ea, a), (eb, b)):
        got, want = forward(e, m)
        assert_close(got, want)


def test_requested_group_size_wins_over_a_cache_at_another(tmp_path):
    model = Model(tmp_path / "m", hidden=128, inter=64, experts=4, top_k=2, layers=1)
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=64)
    assert e.group_size() == 64
    e.load(model.path, group_size=32)
    assert e.group_size() == 32
    got, want = forward(e, model)
    assert_close(got, want)


@pytest.mark.parametrize("name", ["experts_cpu_int4_g32.bin", "experts_marlin_g32.bin"])
@pytest.mark.parametrize("kind", ["directory", "no_checksums"])
def test_what_does_not_load_at_a_cache_path_is_rebuilt(tmp_path, name, kind):
    model = Model(tmp_path / "m", hidden=128, inter=64, experts=4, top_k=2, layers=1)
    loaded(model)
    path = os.path.join(model.path, ".zelmor_cache", name)
    if kind == "directory":
        os.remove(path)
        os.makedirs(os.path.join(path, "inside"))
    else:
        os.remove(path + ".sum")
    e = loaded(model)
    assert os.path.isfile(path) and os.path.isfile(path + ".sum")
    got, want = forward(e, model)
    assert_close(got, want)


def test_damaged_shared_gate_vector_is_caught_and_rebuilt(tmp_path):
    from safetensors_files import moe_tensors, tiny_config, to_bf16
    config = tiny_config(hidden=64, inter=32, experts=4, layers=2, shared_expert_intermediate_size=64)
    tensors = moe_tensors(config)
    rng = np.random.default_rng(9)
    for layer in range(2):
        base = f"model.layers.{layer}.mlp"
        for proj, shape in (("gate_proj", (64, 64)), ("up_proj", (64, 64)), ("down_proj", (64, 64))):
            tensors[f"{base}.shared_expert.{proj}.weight"] = to_bf16(rng.standard_normal(shape) * 0.1)
        tensors[f"{base}.shared_expert_gate.weight"] = to_bf16(rng.standard_normal((1, 64)))
    write_model_dir(str(tmp_path), config, tensors)
    want = zelmor.ZelmorEngine()
    want.load(str(tmp_path), group_size=32)
    gate = want.get_shared_expert_gate(1)
    for name in ("experts_cpu_int4_g32.bin", "experts_marlin_g32.bin"):
        path = os.path.join(str(tmp_path), ".zelmor_cache", name)
        data = bytearray(open(path, "rb").read())
        data[-3] ^= 0x40  # inside the last layer's gate vector, the file's last bytes
        open(path, "wb").write(data)
        e = zelmor.ZelmorEngine()
        e.load(str(tmp_path), group_size=32)
        assert e.get_shared_expert_gate(1) == gate
        assert open(path, "rb").read() != bytes(data)
