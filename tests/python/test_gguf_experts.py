"""CPU experts from GGUF files written by the `gguf` package from the same
bf16 expert weights as a safetensors model directory: the converted path
(through the GGUF-derived CPU cache) against a direct quantization of the
dequantized values, the native path against a numpy forward over the
package's own dequantization, and both against the safetensors path."""
import os

import numpy as np
import pytest

import moe_reference as ref
import zelmor
from engine_models import Model, assert_close, random_activation
from gguf import GGMLQuantizationType as QT
from gguf_files import moe_expert_tensors, write_gguf

GS = 32
IDS, WEIGHTS = [3, 0], [0.7, 0.3]


def make_model(path, **kw):
    return Model(path, hidden=256, inter=256, experts=4, top_k=2, layers=3, dense=1, shared=1,
                 routed_scaling_factor=2.5, **kw)


def write_experts(model, types, merged, **kw):
    tensors = moe_expert_tensors(model.config, model.tensors, types, merged, **kw)
    path = write_gguf(os.path.join(model.path, "experts.gguf"), tensors)
    return str(path), tensors


def f32(b):
    return np.frombuffer(b, np.float32)


def dequantized(tensors, merged, block, proj, expert=None):
    """The package's f32 decoding of one expert's (or the shared block's) matrix."""
    if expert is None:
        return tensors[f"blk.{block}.ffn_{proj}_shexp.weight"].dequantized()
    if merged:
        return tensors[f"blk.{block}.ffn_{proj}_exps.weight"].dequantized()[expert]
    return tensors[f"blk.{block}.ffn_{proj}.{expert}.weight"].dequantized()


def layer_mats(model, tensors, merged, layer):
    b = model.first + layer
    routed = [[dequantized(tensors, merged, b, p, e) for p in ("gate", "up", "down")] for e in range(model.E)]
    shared = None
    if f"blk.{b}.ffn_gate_shexp.weight" in tensors:
        shared = [dequantized(tensors, merged, b, p) for p in ("gate", "up", "down")]
    return routed, shared


BLOCK_BYTES = {QT.Q4_0: 18, QT.Q8_0: 34}


def block_scaled(tensors, merged, block, proj, expert, bits, values):
    """(codes, scales) of a Q4_0 projection (Q8_0 at 8 bits), whose 32-blocks
    are the groups: the scales are the blocks' own d rounded to bf16, and the
    codes the values divided by them; None for other types."""
    name = (f"blk.{block}.ffn_{proj}_shexp.weight" if expert is None else
            f"blk.{block}.ffn_{proj}_exps.weight" if merged else f"blk.{block}.ffn_{proj}.{expert}.weight")
    t = tensors[name]
    if GS != 32 or t.qtype not in BLOCK_BYTES or (t.qtype == QT.Q8_0 and bits != 8):
        return None
    d = t.data.reshape(-1, BLOCK_BYTES[t.qtype])[:, :2].copy().view(np.float16).astype(np.float32)
    rows, cols = values.shape
    d = d.reshape(-1, rows, cols // 32)[0 if expert is None or not merged else expert]
    scale = ref.bf16_to_f32(ref.bf16_round(d))
    mult = np.where(scale == 0, np.float32(0), np.float32(1) / scale).astype(np.float32)
    q = ref.round_half_away((values.reshape(rows, -1, 32) * mult[:, :, None]).astype(np.float32))
    lo, hi = (-8, 7) if bits == 4 else (-128, 127)
    return np.clip(q, lo, hi).astype(np.int64).reshape(rows, cols), scale


def converted_reference(model, tensors, merged, layer, act, w13_bits, w2_bits):
    """The engine's integer arithmetic over the conversion of the dequantized
    values: at the blocks' scales where they map (block_scaled), else quantized
    from their bf16 rounding."""
    b = model.first + layer

    def expert(mats, e):
        x = ref.Expert(*(ref.bf16_round(m) for m in mats), GS, w13_bits)
        x.d = ref.quantize_weight(ref.bf16_round(mats[2]), GS, w2_bits)
        for attr, proj, m, bits in (("g", "gate", mats[0], w13_bits), ("u", "up", mats[1], w13_bits),
                                    ("d", "down", mats[2], w2_bits)):
            if (scaled := block_scaled(tensors, merged, b, proj, e, bits, m)) is not None:
                setattr(x, attr, scaled)
        return x
    routed, shared = layer_mats(model, tensors, merged, layer)
    return ref.layer_forward(act, [expert(m, e) for e, m in enumerate(routed)], IDS, WEIGHTS,
                             expert(shared, None) if shared else None, model.rsf, GS)


def native_reference(model, tensors, merged, layer, act, ids=IDS, weights=WEIGHTS):
    """Float64 MLPs over the package's dequantization."""
    x = ref.bf16_to_f32(act).astype(np.float64)

    def mlp(mats):
        g, u, d = (m.astype(np.float64) for m in mats)
        gv, uv = g @ x, u @ x
        return d @ (gv / (1 + np.exp(-gv)) * uv)
    routed, shared = layer_mats(model, tensors, merged, layer)
    out = sum(w * mlp(routed[i]) for i, w in zip(ids, weights))
    if shared is not None:
        out = out * model.rsf + mlp(shared)
    return out


CASES = [
    pytest.param({"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}, True, (8, 8), id="merged-Q8_0"),
    pytest.param({"gate": QT.Q4_0, "up": QT.Q4_0, "down": QT.Q4_0}, False, (4, 4), id="per_expert-Q4_0"),
    pytest.param({"gate": QT.Q4_K, "up": QT.Q4_K, "down": QT.Q6_K}, True, (4, 8), id="merged-Q4_K-Q6_K"),
    pytest.param({"gate": QT.Q5_0, "up": QT.Q5_0, "down": QT.Q4_K}, False, (4, 4), id="per_expert-Q5_0-Q4_K"),
]


@pytest.mark.parametrize("types, merged, widths", CASES)
def test_converted_and_native_paths(tmp_path, types, merged, widths):
    model = make_model(tmp_path / "m")
    gguf_path, tensors = write_experts(model, types, merged)
    rng = np.random.default_rng(1)
    act = random_activation(rng, 256)

    hf = zelmor.ZelmorEngine()
    hf.load(model.path, group_size=GS, num_bits=8)
    conv = zelmor.ZelmorEngine()
    conv.load(model.path, group_size=GS, gguf_path=gguf_path)
    assert not conv.has_gguf() and conv.has_unified() and conv.num_moe_layers() == 2
    cache = os.path.join(model.path, ".zelmor_cache", f"experts_gguf_avx2_g{GS}.bin")
    header = open(cache, "rb").read(128)
    assert header[4] == 7 and (header[60], header[61]) == widths

    native = zelmor.ZelmorEngine()
    native.load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=True)
    assert native.has_gguf() and native.num_moe_layers() == 2 and native.is_marlin_format()
    serial = zelmor.ZelmorEngine(parallel=False)
    serial.load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=True)

    for layer in range(2):
        got_conv = f32(conv.moe_forward(layer, act.tobytes(), IDS, WEIGHTS))
        assert_close(got_conv, converted_reference(model, tensors, merged, layer, act, *widths))
        got_native = f32(native.moe_forward(layer, act.tobytes(), IDS, WEIGHTS))
        # The integer kernels quantize activations to 16 bits per 32 values.
        assert_close(got_native, native_reference(model, tensors, merged, layer, act), rel=3e-3)
        assert serial.moe_forward(layer, act.tobytes(), IDS, WEIGHTS) == got_native.tobytes()
        # Both stay within quantization error of the (INT8) safetensors experts:
        # a relative RMS of about 0.01 at 8 bits, 0.1 to 0.25 with 4-bit steps.
        want_hf = f32(hf.moe_forward(layer, act.tobytes(), IDS, WEIGHTS))
        for got in (got_conv, got_native):
            rms = np.linalg.norm(got - want_hf) / np.linalg.norm(want_hf)
            assert rms < (0.03 if widths == (8, 8) else 0.35)


def test_native_experts_through_every_forward_entry(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, tensors = write_experts(model, {"gate": QT.Q4_K, "up": QT.Q4_K, "down": QT.Q8_0}, True)
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=True)
    rng = np.random.default_rng(2)
    act = np.stack([random_activation(rng, 256) for _ in range(2)])
    ids = np.array([[1, -1, 2], [0, 3, -1]], np.int32)
    w = np.array([[0.6, 5.0, 0.4], [0.5, 0.5, 9.0]], np.float32)
    exact = [f32(e.moe_forward(1, act[b].tobytes(), [int(i) for i in ids[b] if i >= 0],
                               [float(x) for i, x in zip(ids[b], w[b]) if i >= 0])) for b in range(2)]
    want = np.stack([ref.bf16_round(x) for x in exact])

    out = np.zeros((2, 256), np.uint16)
    e.forward_moe_direct(1, act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 2, 3)
    assert (out == want).all()
    e.submit_forward(1, act.tobytes(), ids.tobytes(), w.tobytes(), 2)
    assert np.frombuffer(e.sync_forward(), np.uint16).reshape(2, 256).tolist() == want.tolist()

    gate = ref.bf16_round(rng.standard_normal((4, 256)).astype(np.float32) * 0.2)
    e.set_routing_config("softmax", True, 2, 4, 256, 2)
    e.set_routing_weights(0, gate.tobytes())
    logits = (ref.bf16_to_f32(gate).astype(np.float64) @ ref.bf16_to_f32(act[0])).astype(np.float32)
    rid, rw = ref.route(logits, "softmax", True, 2)
    routed = np.zeros(256, np.uint16)
    e.forward_moe_routed(0, act[0].ctypes.data, routed.ctypes.data)
    assert_close(ref.bf16_to_f32(routed), native_reference(model, tensors, True, 0, act[0], rid, rw), rel=1e-2)


def test_native_file_without_shared_experts_runs_without_them(tmp_path):
    model = make_model(tmp_path / "m")
    # No layer carries a shared block (all or none: none).
    gguf_path, tensors = write_experts(model, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}, False,
                                       shared_layers=[])
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=True)
    act = random_activation(np.random.default_rng(3), 256)
    for layer in range(2):
        got = f32(e.moe_forward(layer, act.tobytes(), IDS, WEIGHTS))
        assert_close(got, native_reference(model, tensors, False, layer, act), rel=3e-3)
    # The converted cache needs a shared block in every layer.
    with pytest.raises(RuntimeError, match="^Missing shared expert tensors for layer 1$"):
        zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)


def test_corrupted_converted_cache_is_rebuilt_and_partial_loads(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, tensors = write_experts(model, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q4_0}, True)
    zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    cache = os.path.join(model.path, ".zelmor_cache", f"experts_gguf_avx2_g{GS}.bin")
    good = open(cache, "rb").read()
    with open(cache, "r+b") as f:
        f.seek(4)
        f.write(b"\x04")
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path, start_layer=1)
    assert open(cache, "rb").read() == good
    assert e.num_moe_layers() == 1
    act = random_activation(np.random.default_rng(4), 256)
    assert_close(f32(e.moe_forward(0, act.tobytes(), IDS, WEIGHTS)),
                 converted_reference(model, tensors, True, 1, act, 8, 4))
    with pytest.raises(RuntimeError, match=r"^start_layer=2 >= total MoE layers=2$"):
        e.load(model.path, group_size=GS, gguf_path=gguf_path, start_layer=2, gguf_native=True)
    assert e.num_moe_layers() == 1  # the old model stays


def no_temp_files(model):
    d = os.path.join(model.path, ".zelmor_cache")
    return not os.path.isdir(d) or not [n for n in os.listdir(d) if ".tmp" in n]


def test_missing_per_expert_tensor_is_named(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}, False,
                                 drop=("blk.2.ffn_up.3.weight",))
    with pytest.raises(RuntimeError, match=r"^Missing tensor: blk\.2\.ffn_up\.3\.weight$"):
        zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path, gguf_native=True)
    # The converted path checks the same before it converts anything.
    with pytest.raises(RuntimeError, match=r"^Missing tensor: blk\.2\.ffn_up\.3\.weight$"):
        zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    assert no_temp_files(model)


def test_undecodable_and_unsupported_types(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, {"gate": QT.Q2_K, "up": QT.Q2_K, "down": QT.Q8_0}, True)
    with pytest.raises(RuntimeError, match="^GGUF tensor blk.1.ffn_gate_exps.weight has type Q2_K, which the GGUF "
                                           "conversion cannot use$"):
        zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    assert no_temp_files(model)

    f16_path, _ = write_experts(model, {"gate": QT.F16, "up": QT.F16, "down": QT.F16}, True)
    e = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError, match="^GGUF tensor blk.1.ffn_gate_exps.weight has type F16, which the native "
                                           "GGUF kernels cannot use$"):
        e.load(model.path, group_size=GS, gguf_path=f16_path, gguf_native=True)
    with pytest.raises(RuntimeError, match="^Failed to open GGUF file: "):
        e.load(model.path, group_size=GS, gguf_path=str(tmp_path / "absent.gguf"), gguf_native=True)


def test_valid_converted_cache_reads_no_gguf_tensor_data(tmp_path):
    model = make_model(tmp_path / "m")
    types = {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}
    gguf_path, tensors = write_experts(model, types, True)
    zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    # Same directory, other weights, the file's identity (size, time, directory)
    # kept: a load that read tensor data would see them.
    st = os.stat(gguf_path)
    zeroed = {k: v * 0 for k, v in model.tensors.items()}
    write_gguf(gguf_path, moe_expert_tensors(model.config, zeroed, types, True))
    os.utime(gguf_path, ns=(st.st_atime_ns, st.st_mtime_ns))
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path)
    act = random_activation(np.random.default_rng(6), 256)
    assert_close(f32(e.moe_forward(0, act.tobytes(), IDS, WEIGHTS)),
                 converted_reference(model, tensors, True, 0, act, 8, 8))


def test_failing_marlin_build_fails_before_cpu_experts(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}, True)
    os.remove(os.path.join(model.path, "model.safetensors.index.json"))
    with pytest.raises(RuntimeError, match="^Failed to read safetensors index: "):
        zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    cache = os.path.join(model.path, ".zelmor_cache")
    assert not os.path.exists(cache) or not [n for n in os.listdir(cache) if "gguf" in n]


def test_load_removes_the_temporaries_of_killed_builds(tmp_path):
    model = make_model(tmp_path / "m")
    gguf_path, _ = write_experts(model, {"gate": QT.Q8_0, "up": QT.Q8_0, "down": QT.Q8_0}, True)
    zelmor.ZelmorEngine().load(model.path, group_size=GS, gguf_path=gguf_path)
    cache = os.path.join(model.path, ".zelmor_cache")
    # Both caches exist, so nothing is rebuilt: only the load's cleanup removes these.
    left = [os.path.join(cache, f"experts_marlin_g{GS}.bin.tmp"),
            os.path.join(cache, f"experts_gguf_avx2_g{GS}.bin.tmp.99")]
    for p in left:
        with open(p, "wb") as f:
            f.write(b"partial")
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=GS, gguf_path=gguf_path)
    assert e.has_unified() and not any(os.path.exists(p) for p in left)


# (type, bound at group 32, how much larger the group-128 error must be). Q4_0
# blocks of bf16 weights have d = max / -8, which bf16 holds exactly; a Q8_0
# d = amax / 127 keeps up to 2^-9 of rounding when stored as a bf16 scale.
BLOCKED = [pytest.param(QT.Q4_0, 1e-3, 50, id="Q4_0"), pytest.param(QT.Q8_0, 5e-3, 2, id="Q8_0")]


@pytest.mark.parametrize("qtype, bound, factor", BLOCKED)
def test_blocked_types_convert_at_their_block_size_near_losslessly(tmp_path, qtype, bound, factor):
    # Against the GGUF's own values: at group 32 the blocks' codes and scales
    # are kept (left: d rounded to bf16 and the activations' 16-bit codes); at
    # group 128 the values are quantized a second time. No shared expert: the
    # fixture's is Q8_0, which a 4-bit conversion quantizes again at any size.
    model = Model(tmp_path / "m", hidden=256, inter=256, experts=4, top_k=2, layers=3, dense=1)
    gguf_path, tensors = write_experts(model, dict.fromkeys(("gate", "up", "down"), qtype), True)
    act = random_activation(np.random.default_rng(4), 256)
    errors = {}
    for gs in (32, 128):
        e = zelmor.ZelmorEngine()
        e.load(model.path, group_size=gs, gguf_path=gguf_path, build_marlin=False)
        assert e.group_size() == gs
        errors[gs] = max(np.linalg.norm(got - want) / np.linalg.norm(want)
                         for layer in range(2)
                         for got, want in [(f32(e.moe_forward(layer, act.tobytes(), IDS, WEIGHTS)),
                                            native_reference(model, tensors, True, layer, act))])
    assert errors[32] < bound and errors[128] > factor * errors[32], errors
