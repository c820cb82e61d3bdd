"""Ordinary host mistakes fail cleanly before anything runs: a 0 address is a
ValueError naming the argument (where 0 has no meaning of its own), an index
past its table names the argument and its bound, equal mistakes fail alike in
getters and writers, constructor arguments the kernels cannot take are refused
at construction, and a bad ZELMOR_LOG directive is reported."""
import os
import subprocess
import sys

import numpy as np
import pytest

import zelmor
from engine_models import Model


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    m = Model(tmp_path_factory.mktemp("errors"), hidden=128, inter=64, experts=6, top_k=2, layers=2, shared=1)
    e = zelmor.ZelmorEngine()
    e.load(m.path, group_size=32)
    return e


BUF = np.zeros(4096, np.float32)
P = BUF.ctypes.data  # a valid address for every argument that is not under test

ENGINE_NULLS = [
    ("forward_moe_direct", (0, 0, P, P, P, 1, 2), "activation_ptr"),
    ("forward_moe_direct", (0, P, P, P, 0, 1, 2), "output_ptr"),
    ("forward_moe_routed", (0, P, 0), "output_ptr"),
    ("reduce_sum_bf16", ([P, 0], P, 8), "input_ptrs"),
    ("reduce_sum_bf16", ([P], 0, 8), "output_ptr"),
    ("write_experts_range_into_pinned", (0, 0, 1, P, 1 << 20, 0, 1 << 20, P, 1 << 20, P, 1 << 20), "w13s_ptr"),
    ("write_shared_expert_into_pinned", (0, P, 1 << 20, P, 1 << 20, P, 1 << 20, 0, 1 << 20), "w2s_ptr"),
]


@pytest.mark.parametrize("method, args, arg", ENGINE_NULLS, ids=[f"{m}-{a}" for m, _, a in ENGINE_NULLS])
def test_engine_refuses_null_addresses(engine, method, args, arg):
    before = BUF.copy()
    with pytest.raises(ValueError, match=f"'{arg}'.* is 0, not the address of host memory"):
        getattr(engine, method)(*args)
    assert np.array_equal(BUF, before)  # nothing ran


STORE_NULLS = [
    ("store_weight_f32", (0, 8, 64, 4), "data_ptr"),
    ("matmul", (0, P, 0), "output_ptr"),
    ("matmul_batch", ([0], P, [P, 0]), "output_ptrs"),
    ("matmul_batch", ([0], 0, [P]), "input_ptr"),
    ("rmsnorm", (P, 0, 1e-6, P, 8), "weight_ptr"),
    ("silu_mul", (P, P, 0, 8), "output_ptr"),
    ("fused_add_rmsnorm", (P, 0, P, 1e-6, 8, True), "residual_ptr"),
    ("gated_rmsnorm_silu", (P, 0, P, P, 1e-6, 1, 8), "z_ptr"),
    ("linear_attention_recurrent", (P, P, P, P, P, 0, P, 1, 8, 8), "beta_ptr"),
    ("store_route_weight", (P, 4, 8, 0, 4), "bias_ptr"),  # 0 with a length
    ("add_decode_gqa_layer", (0, 0, 0, 0, 0, 0, 0, 16, P, 0, False, 1, 1, 16, 0.25), "q_norm_ptr"),
    ("set_decode_rope", (0, P, 8, 4), "cos_ptr"),
]


@pytest.mark.parametrize("method, args, arg", STORE_NULLS, ids=[f"{m}-{a}" for m, _, a in STORE_NULLS])
def test_decode_store_refuses_null_addresses(method, args, arg):
    store = zelmor.CpuDecodeStore(group_size=32)
    with pytest.raises(ValueError, match=f"'{arg}'.* is 0, not the address of host memory"):
        getattr(store, method)(*args)
    assert store.num_weights() == 0 and store.num_route_weights() == 0


def test_zero_keeps_its_meaning_where_it_has_one():
    store = zelmor.CpuDecodeStore(group_size=32)
    w = np.ones(4 * 8, np.float32)
    # No bias or correction: None or a 0 address with length 0.
    assert store.store_route_weight(w.ctypes.data, 4, 8, 0, 0, None, 0) == 0
    # Absent GQA norms and empty rotary tables are addresses 0 with length 0; what fails is the missing graph.
    with pytest.raises(RuntimeError, match="configure_decode"):
        store.add_decode_gqa_layer(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, False, 1, 1, 16, 0.25)
    with pytest.raises(RuntimeError, match="configure_decode"):
        store.set_decode_rope(0, 0, 0, 0)


FAULTS = [
    ("moe_forward", (7, bytes(256), [0], [1.0]), r"^moe_layer_idx 7 out of range: 2 MoE layers loaded$"),
    ("moe_forward", (0, bytes(256), [1, 2, 99], [0.3, 0.3, 0.4]),
     r"^expert_indices\[2\] = 99 out of range: the layer has 6 experts$"),
    ("get_expert_w13_packed", (2,), r"^moe_layer_idx 2 out of range: 2 MoE layers loaded$"),
    ("get_experts_batch", (0, [0, 6], "w2_scales"), r"^expert_ids\[1\] = 6 out of range: the layer has 6 experts$"),
    ("get_experts_all_batch", (0, [9]), r"^expert_ids\[0\] = 9 out of range: the layer has 6 experts$"),
    ("write_experts_all_into", (5, *[bytearray(1)] * 4), r"^moe_layer_idx 5 out of range: 2 MoE layers loaded$"),
    ("get_shared_expert_weights", (3,), r"^moe_layer_idx 3 out of range: 2 MoE layers loaded$"),
]


@pytest.mark.parametrize("method, args, message", FAULTS, ids=[f[0] for f in FAULTS])
def test_bad_indices_name_the_argument_and_bound(engine, method, args, message):
    with pytest.raises(zelmor.InternalFault, match=message):
        getattr(engine, method)(*args)


def test_forward_moe_direct_checks_ids_before_any_token_runs(engine):
    act = np.zeros(128, np.uint16)
    ids = np.array([0, 1, 2, 6], np.int32)  # token 1 names expert 6 of 6
    w = np.full(4, 0.5, np.float32)
    out = np.full(2 * 128, 0x3F80, np.uint16)
    with pytest.raises(zelmor.InternalFault, match=r"^topk_ids_ptr\[3\] = 6 out of range: the layer has 6 experts$"):
        engine.forward_moe_direct(0, act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data, 2, 2)
    assert (out == 0).all()  # zeroed as for every call, and no token's result written


@pytest.mark.parametrize("getter", [lambda e, s, t: e.get_expert_w13_packed(0, s, t),
                                    lambda e, s, t: e.get_expert_w2_scales(0, start=s, end=t)])
def test_bad_ranges_fail_alike_in_getters_and_writers(engine, getter):
    bufs = [bytearray(1 << 16) for _ in range(4)]
    for start, end in ((5, 2), (2, 7)):
        message = rf"^Invalid range \[{start}, {end}\), layer has 6 experts$"
        with pytest.raises(ValueError, match=message):
            getter(engine, start, end)
        with pytest.raises(ValueError, match=message):
            engine.write_experts_range_into(0, start, end, *bufs)
    assert getter(engine, 3, 3) == b""  # an empty read is still fine


@pytest.mark.parametrize("group_size", [0, 1, 3, 127])
def test_decode_store_refuses_group_sizes_no_kernel_takes(group_size):
    with pytest.raises(ValueError, match=f"^group_size must be a positive even number .*, got {group_size}$"):
        zelmor.CpuDecodeStore(group_size=group_size)


def test_decode_store_group_sizes_by_width():
    # Even sizes suit INT8; INT4 weights need a multiple of 8, refused when stored.
    s = zelmor.CpuDecodeStore(group_size=6)
    w = np.ones((2, 12), np.float32)
    assert s.store_weight_f32(w.ctypes.data, 2, 12, 8) == 0
    with pytest.raises(zelmor.InternalFault, match=r"^assertion failed: group_size % 8 == 0$"):
        s.store_weight_f32(w.ctypes.data, 2, 48, 4)
    assert s.num_weights() == 1


@pytest.mark.parametrize("directives, bad", [
    ("bogus", "'bogus'"),
    ("info,zelmor::moe=loud", "'zelmor::moe=loud'"),
    ("warn,zelmor::mo=debug,nope", "'zelmor::mo=debug', 'nope'"),
])
def test_unusable_log_directives_are_named_once(directives, bad):
    env = {**os.environ, "ZELMOR_LOG": directives, "ZELMOR_LOG_STYLE": "never"}
    out = subprocess.run([sys.executable, "-c", "import zelmor, importlib, sys; del sys.modules['zelmor']; "
                          "importlib.import_module('zelmor')"], env=env, capture_output=True, text=True, check=True)
    lines = [line for line in out.stderr.splitlines() if "ZELMOR_LOG" in line]
    assert len(lines) == 1 and f"ignoring {bad}" in lines[0] and " WARN " in lines[0], out.stderr


def test_usable_log_directives_say_nothing():
    env = {**os.environ, "ZELMOR_LOG": "warn,zelmor::weights::marlin=debug,zelmor=error", "ZELMOR_LOG_STYLE": "never"}
    out = subprocess.run([sys.executable, "-c", "import zelmor"], env=env, capture_output=True, text=True, check=True)
    assert "ZELMOR_LOG" not in out.stderr
