"""GGUF files are checked against the model's config before anything is read,
the GGUF layers follow the config's MoE-layer map, native GGUF experts run in
the decode graph, and the converted cache belongs to the GGUF it came from."""
import os
import struct

import numpy as np
import pytest

import moe_reference as ref
import zelmor
from decode_models import DecodeModel
from engine_models import Model, assert_close, random_activation
from gguf import GGMLQuantizationType as QT
from gguf_files import moe_expert_tensors, write_gguf
from test_gguf_experts import GS, IDS, WEIGHTS, converted_reference, dequantized, f32, make_model, write_experts

Q8 = {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}


def load(model, gguf_path, native, **kw):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=native, **kw)
    return e


def mlp_reference(tensors, merged, block, act, ids=IDS, weights=WEIGHTS):
    x = act.astype(np.float64)

    def mlp(g, u, d):
        gv, uv = g @ x, u @ x
        return d @ (gv / (1 + np.exp(-gv)) * uv)
    return sum(w * mlp(*(dequantized(tensors, merged, block, p, i).astype(np.float64) for p in ("gate", "up", "down")))
               for i, w in zip(ids, weights))


@pytest.mark.parametrize("native", [True, False], ids=["native", "converted"])
def test_moe_layers_follow_mlp_only_layers(tmp_path, native):
    # Decoder layer 1 is dense: MoE layer 1 is decoder layer 2 on every path.
    model = Model(tmp_path / "m", hidden=128, inter=128, experts=4, top_k=2, layers=3, mlp_only_layers=[1])
    gguf_path, tensors = write_experts(model, Q8, True)
    e = load(model, gguf_path, native)
    assert e.num_moe_layers() == 2
    act = random_activation(np.random.default_rng(1), 128)
    want = mlp_reference(tensors, True, 2, ref.bf16_to_f32(act))
    assert_close(f32(e.moe_forward(1, act.tobytes(), IDS, WEIGHTS)), want, rel=3e-2)


MODEL = dict(top_k=2, layers=3, dense=1, shared=1)
SHAPES = [
    (dict(hidden=256, inter=256, experts=4), dict(hidden=256, inter=256, experts=8),
     r"^GGUF tensor blk\.1\.ffn_gate_exps\.weight has dims \[256, 256, 8\], the config needs \[256, 256, 4\]$"),
    # H and I swapped: the same element count, the wrong matrices.
    (dict(hidden=512, inter=128, experts=4), dict(hidden=128, inter=512, experts=4),
     r"^GGUF tensor blk\.1\.ffn_gate_exps\.weight has dims \[128, 512, 4\], the config needs \[512, 128, 4\]$"),
]


@pytest.mark.parametrize("shape, written, message", SHAPES, ids=["8_experts_for_4", "h_and_i_swapped"])
@pytest.mark.parametrize("native", [True, False], ids=["native", "converted"])
def test_gguf_of_another_shape_is_refused(tmp_path, shape, written, message, native):
    model = Model(tmp_path / "m", **shape, **MODEL)
    other = Model(tmp_path / "other", **written, **MODEL)
    gguf_path = str(write_gguf(os.path.join(model.path, "other.gguf"),
                               moe_expert_tensors(other.config, other.tensors, Q8, True)))
    with pytest.raises(RuntimeError, match=message):
        load(model, gguf_path, native)
    cache = os.path.join(model.path, ".zelmor_cache")
    assert not os.path.isdir(cache) or not [n for n in os.listdir(cache) if "gguf" in n]


TYPES = [
    (False, {"gate": QT.Q2_K, "up": QT.Q2_K, "down": QT.Q8_0},
     r"^GGUF tensor blk\.1\.ffn_gate_exps\.weight has type Q2_K, which the GGUF conversion cannot use$"),
    (True, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.F16},
     r"^GGUF tensor blk\.1\.ffn_down_exps\.weight has type F16, which the native GGUF kernels cannot use$"),
    (True, {"gate": QT.Q4_1, "up": QT.Q4_1, "down": QT.Q8_0},
     r"^GGUF tensor blk\.1\.ffn_gate_exps\.weight has type Q4_1, which the native GGUF kernels cannot use$"),
]


@pytest.mark.parametrize("native, types, message", TYPES, ids=["Q2_K-converted", "F16-native", "Q4_1-native"])
def test_unusable_types_are_refused_at_load(tmp_path, native, types, message):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, types, True)
    with pytest.raises(RuntimeError, match=message):
        load(model, gguf_path, native)


def tensor_offset_position(data, name):
    """Where a directory entry's offset field lies: after the name, n_dims, dims and type."""
    key = struct.pack("<Q", len(name)) + name.encode()
    pos = data.index(key) + len(key)
    n_dims = struct.unpack_from("<I", data, pos)[0]
    return pos + 4 + 8 * n_dims + 4


@pytest.mark.parametrize("native", [True, False], ids=["native", "converted"])
def test_misaligned_tensor_offset_is_refused(tmp_path, native):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, Q8, True)
    data = bytearray(open(gguf_path, "rb").read())
    at = tensor_offset_position(data, "blk.2.ffn_up_exps.weight")
    struct.pack_into("<Q", data, at, struct.unpack_from("<Q", data, at)[0] + 2)
    open(gguf_path, "wb").write(data)
    with pytest.raises(RuntimeError, match=r"^GGUF tensor blk\.2\.ffn_up_exps\.weight has offset \d+, not a multiple "
                                           r"of 32$"):
        load(model, gguf_path, native)


@pytest.mark.parametrize("native", [True, False], ids=["native", "converted"])
def test_shared_experts_in_some_layers_only_are_refused(tmp_path, native):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, Q8, False, shared_layers=[2])
    with pytest.raises(RuntimeError, match="^Missing shared expert tensors for layer 1$"):
        load(model, gguf_path, native)


def test_converted_cache_follows_its_gguf_file(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, tensors = write_experts(model, Q8, True)
    load(model, gguf_path, False)
    # Another file at the same path (other weights, same shapes and types): the
    # cache built from the first one is not used for it.
    other = {k: v * -0.5 for k, v in model.tensors.items()}
    other_tensors = moe_expert_tensors(model.config, other, Q8, True)
    write_gguf(gguf_path, other_tensors)
    e = load(model, gguf_path, False)
    act = random_activation(np.random.default_rng(6), 256)
    assert_close(f32(e.moe_forward(0, act.tobytes(), IDS, WEIGHTS)),
                 converted_reference(model, other_tensors, True, 0, act, 8, 8))


def test_native_gguf_experts_generate_in_the_decode_graph(tmp_path):
    layers = [("gqa", "moe"), ("gqa", "moe")]
    a = DecodeModel(tmp_path / "a", layers)
    b = DecodeModel(tmp_path / "b", layers)
    em = a.engine_model
    gguf_path = str(write_gguf(os.path.join(em.path, "experts.gguf"),
                               moe_expert_tensors(em.config, em.tensors, Q8, True)))
    engines = {}
    for native in (False, True):
        e = engines[native] = zelmor.ZelmorEngine()
        e.load(em.path, group_size=32, gguf_path=gguf_path, gguf_native=native)
    assert engines[True].has_gguf() and not engines[False].has_gguf()
    for m, native in ((a, False), (b, True)):
        m.store.set_moe_store(engines[native])
        m.store.finalize_decode()
    # Both run the same Q8_0 weights: the native kernels and the 8-bit conversion agree closely.
    assert_close(b.step(5, 0), a.step(5, 0), rel=2e-2)
    tokens = b.store.generate_batch(7, 1, 3, 0.0, 0, 1.0, [])
    assert len(tokens) == 3
    # A prompt block runs the same experts through the batch path.
    logits = np.full(96, np.nan, np.float32)
    b.store.decode_batch([4, 2], 4, logits.ctypes.data)
    assert np.isfinite(logits).all()
