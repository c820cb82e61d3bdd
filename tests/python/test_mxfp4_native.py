"""GPT-OSS-style MXFP4 experts loaded with mxfp4_native=True: kept as their
E2M1 blocks and E8M0 scales (about 4.25 bits per weight) and computed by the
integer MXFP4 kernels, against transformers' MoE block holding the
checkpoint's own dequantized experts. The native path must beat requantizing
to INT8 (which costs twice the bytes); the only loss left is the INT16
activation quantization."""
from __future__ import annotations

import glob
import os

import numpy as np
import pytest

import zelmor
from family_models import HIDDEN, TOKENS, Family, rel_l2
from test_families_oracle import bf16_to_f32, host_routed_outputs, self_routed_outputs

# Relative error of one layer's output that the native path stays under; the
# INT16 activation codes alone account for about 1e-4.
NATIVE_REL = 1e-3


@pytest.fixture(scope="module")
def family(tmp_path_factory):
    return Family("gpt_oss_mxfp4", str(tmp_path_factory.mktemp("gpt_oss_mxfp4")))


@pytest.fixture(scope="module")
def native(family):
    e = zelmor.ZelmorEngine(parallel=True)
    e.load(family.model_dir, mxfp4_native=True)
    return e


@pytest.fixture(scope="module")
def int8(family):
    e = zelmor.ZelmorEngine(parallel=True)
    e.load(family.model_dir, num_bits=8, gpu_num_bits=4)
    return e


def test_native_experts_match_the_dequantized_checkpoint(family, native, int8):
    assert native.cpu_mxfp4() and native.cpu_num_bits() == 4 and not int8.cpu_mxfp4()
    assert native.group_size() % 32 == 0
    for m in range(len(family.blocks)):
        ref = family.reference(m)
        ids, weights = family.routing(m)
        err = rel_l2(host_routed_outputs(family, native, ids, weights, m), ref)
        err8 = rel_l2(host_routed_outputs(family, int8, ids, weights, m), ref)
        print(f"layer {m}: native MXFP4 rel err {err:.2e}, INT8 {err8:.2e}")
        assert err < NATIVE_REL and err < err8, f"layer {m}: native {err:.2e}, INT8 {err8:.2e}"
        routed = self_routed_outputs(family, native, m)
        assert rel_l2(routed, ref) < 1e-2  # bf16 output rounding dominates


def test_batches_equal_single_tokens(family, native):
    """The worker's batch path (batch range kernels) gives each token what the
    one-token path gives it, rounded to bf16 the same way."""
    m = 1
    ids, weights = family.routing(m)
    single = host_routed_outputs(family, native, ids, weights, m)
    act = family.activation_bits()
    native.submit_forward(m, act.tobytes(), ids.astype(np.int32).tobytes(), weights.astype(np.float32).tobytes(),
                          TOKENS)
    batch = bf16_to_f32(np.frombuffer(native.sync_forward(), np.uint16).reshape(TOKENS, HIDDEN))
    rounded = bf16_to_f32(((single.view(np.uint32) + 0x7FFF + ((single.view(np.uint32) >> 16) & 1)) >> 16)
                          .astype(np.uint16))
    np.testing.assert_array_equal(batch, rounded)


def test_native_cache_holds_4_25_bits_per_weight(family, native):
    files = glob.glob(os.path.join(family.model_dir, ".zelmor_cache", "experts_cpu_mxfp4_g*.bin"))
    assert len(files) == 1, files
    c = family.config
    weights = len(family.blocks) * c.num_local_experts * 3 * c.hidden_size * c.intermediate_size
    body = os.path.getsize(files[0]) - 128  # the header
    assert body * 8 / weights == pytest.approx(4.25)


@pytest.mark.parametrize("kwargs, match", [
    (dict(cpu_num_bits=8), "mxfp4_native keeps 4-bit MXFP4 experts: cpu_num_bits must be 4, got 8"),
    (dict(group_size=48), "mxfp4_native needs a group_size divisible by 32, got 48"),
    (dict(gguf_path="x.gguf"), "mxfp4_native keeps safetensors MXFP4 experts; it cannot be used with gguf_path"),
])
def test_native_option_refusals(family, kwargs, match):
    e = zelmor.ZelmorEngine(parallel=False)
    with pytest.raises(ValueError, match=f"^{match}$"):
        e.load(family.model_dir, mxfp4_native=True, **kwargs)


def test_native_refuses_a_bf16_model(tmp_path):
    bf16 = Family("gpt_oss", str(tmp_path / "gpt_oss"))
    e = zelmor.ZelmorEngine(parallel=False)
    with pytest.raises(RuntimeError, match="Native MXFP4 experts need a model with MXFP4 experts"):
        e.load(bf16.model_dir, mxfp4_native=True)
