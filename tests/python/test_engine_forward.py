"""Synchronous forwards through the host API against the numpy reference:
moe_forward, forward_moe_direct, forward_moe_routed, reduce_sum_bf16."""
import numpy as np
import pytest

import moe_reference as ref
import zelmor
from engine_models import Model, assert_close, random_activation


@pytest.fixture(scope="module")
def shared_model(tmp_path_factory):
    return Model(tmp_path_factory.mktemp("shared"), hidden=128, inter=64, experts=6, top_k=4, layers=3, dense=1,
                 shared=1, routed_scaling_factor=2.5)


@pytest.fixture(scope="module")
def engine(shared_model):
    e = zelmor.ZelmorEngine()
    e.load(shared_model.path, group_size=32)
    assert e.group_size() == 32
    return e



def f32(b):
    return np.frombuffer(b, np.float32)


def test_moe_forward_matches_reference_and_the_splits_agree(shared_model, engine):
    rng = np.random.default_rng(1)
    act = random_activation(rng, 128)
    for layer in range(2):
        got = f32(engine.moe_forward(layer, act.tobytes(), [4, 1, 5, 2], [0.4, 0.3, 0.2, 0.1]))
        assert_close(got, shared_model.forward(layer, act, [4, 1, 5, 2], [0.4, 0.3, 0.2, 0.1]))
        serial = zelmor.ZelmorEngine(parallel=False)
        serial.load(shared_model.path, group_size=32)
        assert serial.moe_forward(layer, act.tobytes(), [4, 1, 5, 2], [0.4, 0.3, 0.2, 0.1]) == got.tobytes()


def test_empty_list_is_the_shared_expert_and_skip_shared_is_unscaled(shared_model, engine):
    rng = np.random.default_rng(2)
    act = random_activation(rng, 128)
    only_shared = f32(engine.moe_forward(0, act.tobytes(), [], []))
    assert_close(only_shared, shared_model.forward(0, act, [], []))
    skip = zelmor.ZelmorEngine(skip_shared_experts=True)
    skip.load(shared_model.path, group_size=32)
    assert not f32(skip.moe_forward(0, act.tobytes(), [], [])).any()
    routed = f32(skip.moe_forward(0, act.tobytes(), [3], [1.0]))
    assert_close(routed, shared_model.forward(0, act, [3], [1.0], with_shared=False))


@pytest.mark.parametrize(
    "args, exc, match",
    [
        ((0, bytes(257), [0], [1.0]), ValueError, r"Expected 256 bytes \(hidden_size=128 × 2\), got 257"),
        ((0, bytes(256), [0, 1], [1.0]), ValueError, r"expert_indices len \(2\) != expert_weights len \(1\)"),
        # A negative element is an out-of-range integer: OverflowError naming the argument.
        ((0, bytes(256), [-1], [1.0]), OverflowError, "expert_indices"),
        ((0, bytearray(256), [0], [1.0]), TypeError, "activation_bf16"),
        ((0, bytes(256), "01", [1.0, 1.0]), TypeError, "expert_indices"),
    ],
)
def test_moe_forward_argument_errors(engine, args, exc, match):
    with pytest.raises(exc, match=match):
        engine.moe_forward(*args)


def test_bad_expert_id_is_an_internal_fault(engine):
    with pytest.raises(BaseException, match=r"^expert_indices\[0\] = 6 out of range: the layer has 6 experts$") as info:
        engine.moe_forward(0, bytes(256), [6], [1.0])
    assert not isinstance(info.value, Exception)


def test_model_not_loaded_messages():
    e = zelmor.ZelmorEngine(parallel=False)
    assert e.is_parallel() is False
    for call in (e.hidden_size, e.num_experts, e.top_k, e.has_unified, e.marlin_w2_padded_n):
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            call()
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.moe_forward(0, b"", [], [])
    buf = np.zeros(4, np.uint16)
    with pytest.raises(RuntimeError, match="^Model not loaded — call load\\(\\) first$"):
        e.forward_moe_direct(0, buf.ctypes.data, buf.ctypes.data, buf.ctypes.data, buf.ctypes.data, 1, 1)
    e.set_routing_config("sigmoid", False, 1, 2, 2, 1)
    with pytest.raises(RuntimeError, match="^Model not loaded$"):
        e.forward_moe_routed(0, buf.ctypes.data, buf.ctypes.data)


def test_forward_moe_direct_skips_negative_ids_and_rounds_to_bf16(shared_model, engine):
    rng = np.random.default_rng(3)
    act = np.stack([random_activation(rng, 128) for _ in range(3)])
    ids = np.array([[2, -1, 0], [-1, -1, -1], [5, 5, -1]], np.int32)
    w = np.array([[0.5, 9.0, 0.5], [1, 1, 1], [0.3, 0.7, 1]], np.float32)
    out = np.full((3, 128), 0xFFFF, np.uint16)
    engine.forward_moe_direct(0, act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 3, 3)
    assert not out[1].any()
    for b, (kid, kw) in ((0, ([2, 0], [0.5, 0.5])), (2, ([5, 5], [0.3, 0.7]))):
        want = shared_model.forward(0, act[b], kid, kw)
        assert_close(ref.bf16_to_f32(out[b]), want, rel=8e-3)
        # The same token through moe_forward, rounded by the documented rule, gives the same bits.
        exact = f32(engine.moe_forward(0, act[b].tobytes(), kid, kw))
        assert (ref.bf16_round(exact) == out[b]).all()


def test_forward_moe_direct_topk_limit_zeroes_then_faults(engine):
    act = np.zeros(128, np.uint16)
    ids = np.zeros(33, np.int32)
    w = np.zeros(33, np.float32)
    out = np.full(256, 0xFFFF, np.uint16)
    with pytest.raises(BaseException, match="^topk 33 exceeds MAX_TOPK 32$"):
        engine.forward_moe_direct(0, act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 33)
    assert not out[:128].any() and (out[128:] == 0xFFFF).all()
    with pytest.raises(OverflowError):
        engine.forward_moe_direct(0, -1, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 1, 1)


def router_logits(gate_bits, act_bits):
    """Products rounded to f32, summed in order from 0."""
    g = ref.bf16_to_f32(gate_bits)
    a = ref.bf16_to_f32(act_bits)
    out = np.zeros(g.shape[0], np.float32)
    for k in range(g.shape[1]):
        out = (out + (g[:, k] * a[k]).astype(np.float32)).astype(np.float32)
    return out


@pytest.mark.parametrize("scoring, norm, with_bias", [("sigmoid", True, True), ("softmax", False, False),
                                                      ("Sigmoid", True, False)])
def test_forward_moe_routed_routes_like_the_reference(shared_model, engine, scoring, norm, with_bias):
    rng = np.random.default_rng(4)
    act = random_activation(rng, 128)
    gate = ref.bf16_round(rng.standard_normal((6, 128)).astype(np.float32) * 0.2)
    bias = rng.standard_normal(6).astype(np.float32) * 0.3 if with_bias else None
    engine.set_routing_config(scoring, norm, 4, 6, 128, 2)
    with pytest.raises(RuntimeError, match="^Routing weights not set for layer 1$"):
        engine.forward_moe_routed(1, act.ctypes.data, act.ctypes.data)
    engine.set_routing_weights(1, gate.tobytes(), None if bias is None else bias.tobytes())
    ids, w = ref.route(router_logits(gate, act), scoring, norm, 4, bias)
    out = np.full(128, 0xFFFF, np.uint16)
    engine.forward_moe_routed(1, act.ctypes.data, out.ctypes.data)
    exact = f32(engine.moe_forward(1, act.tobytes(), ids, [float(x) for x in w]))
    assert (ref.bf16_round(exact) == out).all()
    assert_close(exact, shared_model.forward(1, act, ids, w))


def test_routing_weight_checks(shared_model, engine):
    fresh = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError, match="^Call set_routing_config first$"):
        fresh.set_routing_weights(0, b"")
    with pytest.raises(RuntimeError, match="^Routing config not set$"):
        engine_without_routing = zelmor.ZelmorEngine()
        engine_without_routing.load(shared_model.path, group_size=32)
        buf = np.zeros(128, np.uint16)
        engine_without_routing.forward_moe_routed(0, buf.ctypes.data, buf.ctypes.data)
    engine.set_routing_config("sigmoid", False, 1, 6, 128, 1)
    with pytest.raises(ValueError, match="^Expected 1536 gate bytes, got 7$"):
        engine.set_routing_weights(0, bytes(7))
    with pytest.raises(ValueError, match="^Expected 24 bias bytes, got 4$"):
        engine.set_routing_weights(0, bytes(1536), bytes(4))
    with pytest.raises(ValueError, match="^moe_layer_idx 1 >= num_moe_layers 1$"):
        engine.set_routing_weights(1, bytes(1536))
    with pytest.raises(TypeError):
        engine.set_routing_weights(0, bytearray(1536))


def test_reduce_sum_bf16(engine):
    rng = np.random.default_rng(5)
    ins = [ref.bf16_round(rng.standard_normal(11).astype(np.float32) * 3) for _ in range(3)]
    out = np.full(12, 0xABCD, np.uint16)
    engine.reduce_sum_bf16([a.ctypes.data for a in ins], out.ctypes.data, 11)
    acc = np.zeros(11, np.float32)
    for a in ins:
        acc = (acc + ref.bf16_to_f32(a)).astype(np.float32)
    assert (out[:11] == ref.bf16_round(acc)).all() and out[11] == 0xABCD
    one = np.array([0x8000, 0x7FC1, 0x3F80], np.uint16)
    out = np.zeros(3, np.uint16)
    engine.reduce_sum_bf16((one.ctypes.data,), out.ctypes.data, 3)
    assert (out == one).all()
    with pytest.raises(TypeError):
        engine.reduce_sum_bf16("12", out.ctypes.data, 1)


def test_clamped_swiglu_model_with_biases(tmp_path):
    model = Model(tmp_path, hidden=128, inter=64, experts=4, top_k=4, layers=1, swiglu_limit=7.0, expert_biases=True)
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32)
    rng = np.random.default_rng(6)
    act = random_activation(rng, 128) * 0 + ref.bf16_round(rng.standard_normal(128).astype(np.float32) * 4)
    got = f32(e.moe_forward(0, act.tobytes(), [0, 1, 2, 3], [0.1, 0.2, 0.3, 0.4]))
    assert_close(got, model.forward(0, act, [0, 1, 2, 3], [0.1, 0.2, 0.3, 0.4]))
    # Routed: softmax over the chosen biased logits, weights summing to one whatever norm_topk_prob says.
    gate = ref.bf16_round(rng.standard_normal((4, 128)).astype(np.float32) * 0.2)
    bias = np.array([0, 0, 0, 3.0], np.float32)
    e.set_routing_config("sigmoid", False, 4, 4, 128, 1)
    e.set_routing_weights(0, gate.tobytes(), bias.tobytes())
    ids, w = ref.route(router_logits(gate, act), "sigmoid", False, 4, bias, clamped=True)
    assert abs(sum(w) - 1) < 1e-6
    out = np.zeros(128, np.uint16)
    e.forward_moe_routed(0, act.ctypes.data, out.ctypes.data)
    assert_close(ref.bf16_to_f32(out), model.forward(0, act, ids, w), rel=8e-3)
