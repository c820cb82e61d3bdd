"""Vector operations of CpuDecodeStore against numpy with the exact formulas."""
import numpy as np
import pytest

import zelmor

RNG = np.random.default_rng(11)
f32 = np.float32


def addr(a):
    return a.ctypes.data


def seq_sumsq(x):
    return np.cumsum(x * x, dtype=f32)[-1] if len(x) else f32(0)


def lane_sumsq(x):
    """One 8-lane FMA accumulator, (0-3 + 4-7), pairs, halves, then the tail in order."""
    n8 = len(x) // 8 * 8
    acc = np.zeros(8, f32)
    for i in range(0, n8, 8):
        v = x[i:i + 8].astype(np.float64)
        acc = (v * v + acc.astype(np.float64)).astype(f32)  # fma: one rounding
    s4 = acc[:4] + acc[4:]
    s = (s4[0] + s4[1]) + (s4[2] + s4[3])
    for v in x[n8:]:
        s = f32(s + v * v)
    return f32(s)


def silu(x):
    with np.errstate(over="ignore"):
        return (f32(1) / (np.exp(-x) + f32(1))) * x


@pytest.mark.parametrize("size", [1, 7, 8, 9, 64, 67])
@pytest.mark.parametrize("bias_one", [False, True])
def test_rmsnorm_bit_exact(size, bias_one):
    s = zelmor.CpuDecodeStore(norm_bias_one=bias_one)
    x = RNG.standard_normal(size, dtype=f32)
    w = RNG.standard_normal(size, dtype=f32)
    out = np.zeros(size, f32)
    s.rmsnorm(addr(x), addr(w), 1e-6, addr(out), size)
    inv = f32(1) / np.sqrt(seq_sumsq(x) / f32(size) + f32(1e-6))
    want = (f32(1) + w) * (x * inv) if bias_one else (x * inv) * w
    np.testing.assert_array_equal(out, want)


def test_rmsnorm_bias_one_with_zero_weight_and_size_zero():
    s = zelmor.CpuDecodeStore(norm_bias_one=True)
    x = RNG.standard_normal(16, dtype=f32)
    out = np.full(16, 7, f32)
    zero_w = np.zeros(16, f32)
    s.rmsnorm(addr(x), addr(zero_w), 0.0, addr(out), 0)
    assert (out == 7).all()
    s.rmsnorm(addr(x), addr(zero_w), 0.0, addr(out), 16)
    np.testing.assert_allclose(np.sqrt(np.mean(out.astype(np.float64) ** 2)), 1.0, rtol=1e-6)


def test_silu_mul_uses_exact_silu():
    s = zelmor.CpuDecodeStore()
    g = np.concatenate([RNG.standard_normal(29, dtype=f32) * 8, np.array([0, -100, 100, -20.5], f32)])
    u = RNG.standard_normal(g.size, dtype=f32)
    out = np.zeros(g.size, f32)
    s.silu_mul(addr(g), addr(u), addr(out), g.size)
    # numpy's expf may differ from the C library's in the last bit
    np.testing.assert_allclose(out, silu(g) * u, rtol=2e-7, atol=1e-30)
    assert out[29] == 0


@pytest.mark.parametrize("size", [5, 8, 9, 64, 67])
@pytest.mark.parametrize("first_call", [True, False])
@pytest.mark.parametrize("bias_one", [False, True])
@pytest.mark.parametrize("by_id", [False, True])
def test_fused_add_rmsnorm_bit_exact(size, first_call, bias_one, by_id):
    s = zelmor.CpuDecodeStore(norm_bias_one=bias_one)
    h = RNG.standard_normal(size, dtype=f32)
    r = RNG.standard_normal(size, dtype=f32)
    w = RNG.standard_normal(size, dtype=f32)
    want_r = h.copy() if first_call else h + r
    inv = f32(1) / np.sqrt(f32(1e-5) + lane_sumsq(want_r) / f32(size))
    want_h = (inv * want_r) * ((f32(1) + w) if bias_one else w)
    if by_id:
        pad = np.zeros(3, f32)
        s.store_norm_weight(addr(pad), 3)
        nid = s.store_norm_weight(addr(w), size)
        s.fused_add_rmsnorm_id(addr(h), addr(r), nid, 1e-5, size, first_call)
    else:
        s.fused_add_rmsnorm(addr(h), addr(r), addr(w), 1e-5, size, first_call)
    np.testing.assert_array_equal(r, want_r)
    np.testing.assert_array_equal(h, want_h)


def test_fused_add_rmsnorm_id_errors():
    s = zelmor.CpuDecodeStore()
    h = np.ones(8, f32)
    r = np.ones(8, f32)
    with pytest.raises(ValueError, match=r"^norm_id 0 out of range \(0\)$"):
        s.fused_add_rmsnorm_id(addr(h), addr(r), 0, 1e-6, 8, True)
    short = np.ones(4, f32)
    s.store_norm_weight(addr(short), 4)
    with pytest.raises(zelmor.InternalFault):
        s.fused_add_rmsnorm_id(addr(h), addr(r), 0, 1e-6, 8, True)
    assert (h == 1).all() and (r == 1).all()


@pytest.mark.parametrize("nv,dv", [(1, 8), (3, 16), (2, 12)])
def test_gated_rmsnorm_silu_per_head(nv, dv):
    s = zelmor.CpuDecodeStore(norm_bias_one=True)  # the gated norm ignores the flag
    x = RNG.standard_normal((nv, dv), dtype=f32)
    x[0] *= 50  # heads must not share a norm
    z = RNG.standard_normal((nv, dv), dtype=f32)
    w = RNG.standard_normal((nv, dv), dtype=f32)
    out = np.zeros((nv, dv), f32)
    s.gated_rmsnorm_silu(addr(x), addr(z), addr(w), addr(out), 1e-6, nv, dv)
    want = np.empty_like(out)
    for hd in range(nv):
        inv = f32(1) / np.sqrt(seq_sumsq(x[hd]) / f32(dv) + f32(1e-6))
        want[hd] = silu(z[hd]) * ((inv * x[hd]) * w[hd])
    np.testing.assert_allclose(out, want, rtol=2e-7, atol=1e-30)
    zero_w = np.zeros((nv, dv), f32)
    s.gated_rmsnorm_silu(addr(x), addr(z), addr(zero_w), addr(out), 1e-6, nv, dv)
    assert not out.any()
