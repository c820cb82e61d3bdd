"""The oracle's fake quantizer of non-expert weights reproduces the decode
store: a product with the fake-quantized matrix differs from the store's own
matmul only by the INT16 activation rounding."""
import numpy as np
import pytest
import zelmor
from host_oracle import fake_quant_decode


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("group", [32, 128])
def test_fake_quant_matches_the_store(bits, group):
    rng = np.random.default_rng(group + bits)
    w = rng.standard_normal((96, 256), dtype=np.float32)
    w[3, :group] = 0.0  # an all-zero group: scale 1, codes 0
    w[5, 7] = 14.0  # a group whose maximum sets multiplier 0.5 for INT4
    store = zelmor.CpuDecodeStore(group_size=group)
    wid = store.store_weight_f32(w.ctypes.data, 96, 256, bits)
    x = rng.standard_normal(256, dtype=np.float32)
    got = np.zeros(96, dtype=np.float32)
    store.matmul(wid, x.ctypes.data, got.ctypes.data)
    fq = fake_quant_decode(w, group, bits)
    want = fq @ x
    assert np.linalg.norm(got - want) <= 2e-4 * np.linalg.norm(want)
    # and the quantization itself is far coarser than that
    assert np.linalg.norm(w @ x - want) > 10 * np.linalg.norm(got - want)
    assert np.all(fq[3, :group] == 0)
