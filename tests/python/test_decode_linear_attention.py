"""linear_attention_conv / linear_attention_recurrent against a numpy Gated
DeltaNet step, and the layer registrations' errors."""
import numpy as np
import pytest

import zelmor

RNG = np.random.default_rng(5)
f32 = np.float32


def addr(a):
    return a.ctypes.data


def silu(x):
    with np.errstate(over="ignore"):
        return x / (1 + np.exp(-x))


def reference_conv(qkvz, ba, state, conv_w, a_log, dt_bias, scale, nk, nv, dk, dv, hr, kd):
    """float64 reference; returns the new state and q, k, v, z, g, beta."""
    qkvz = qkvz.astype(np.float64).reshape(nk, 2 * dk + 2 * hr * dv)
    ba = ba.astype(np.float64).reshape(nk, 2 * hr)
    q = qkvz[:, :dk]
    k = qkvz[:, dk:2 * dk]
    v = qkvz[:, 2 * dk:2 * dk + hr * dv].reshape(nv, dv)
    z = qkvz[:, 2 * dk + hr * dv:].reshape(nv, dv)
    b = ba[:, :hr].reshape(nv)
    a = ba[:, hr:].reshape(nv)
    mixed = np.concatenate([q.ravel(), k.ravel(), v.ravel()])
    st = np.concatenate([state.astype(np.float64)[:, 1:], mixed[:, None]], axis=1)
    y = silu((st * conv_w.astype(np.float64)).sum(axis=1))
    qc = y[:nk * dk].reshape(nk, dk)
    kc = y[nk * dk:2 * nk * dk].reshape(nk, dk)

    def l2(x):
        n = np.sqrt((x * x).sum(axis=1, keepdims=True))
        return np.where(n > 0, x / np.where(n > 0, n, 1), 0)

    head = np.arange(nv) // hr
    q_out = l2(qc)[head] * scale
    k_out = l2(kc)[head]
    v_out = y[2 * nk * dk:].reshape(nv, dv)
    s = a + dt_bias
    sp = np.where(s > 20, s, np.log1p(np.exp(np.minimum(s, 20))))
    g = -np.exp(a_log.astype(np.float64)) * sp
    beta = 1 / (1 + np.exp(-b))
    return st, q_out, k_out, v_out, z, g, beta


def reference_recurrent(state, q, k, v, g, beta):
    S = state.astype(np.float64).copy()
    out = np.zeros_like(v, dtype=np.float64)
    for h in range(S.shape[0]):
        S[h] *= np.exp(g[h])
        kv = k[h] @ S[h]
        delta = beta[h] * (v[h] - kv)
        S[h] += np.outer(k[h], delta)
        out[h] = q[h] @ S[h]
    return S, out


def run_conv(store, qkvz, ba, state, conv_w, a_log, dt_bias, scale, nk, nv, dk, dv, hr, kd):
    outs = [np.full((nv, dk), np.nan, f32), np.full((nv, dk), np.nan, f32), np.full((nv, dv), np.nan, f32),
            np.full((nv, dv), np.nan, f32), np.full(nv, np.nan, f32), np.full(nv, np.nan, f32)]
    store.linear_attention_conv(addr(qkvz), addr(ba), addr(state), addr(conv_w), addr(a_log), addr(dt_bias), scale,
                                *[addr(o) for o in outs], nk, nv, dk, dv, hr, kd)
    return outs


@pytest.mark.parametrize("nk,hr,dk,dv,kd", [(2, 1, 8, 8, 4), (2, 2, 16, 8, 4), (1, 3, 5, 16, 1), (3, 2, 8, 24, 3)])
def test_conv_step_matches_reference(nk, hr, dk, dv, kd):
    nv = nk * hr
    conv_dim = 2 * nk * dk + nv * dv
    s = zelmor.CpuDecodeStore()
    qkvz = RNG.standard_normal(nk * (2 * dk + 2 * hr * dv), dtype=f32)
    ba = RNG.standard_normal(2 * nv, dtype=f32) * 4
    ba[nv // 2] = 30  # one decay input on the linear branch of softplus (a + dt_bias > 20)
    state = RNG.standard_normal((conv_dim, kd), dtype=f32)
    conv_w = RNG.standard_normal((conv_dim, kd), dtype=f32)
    a_log = RNG.standard_normal(nv, dtype=f32)
    dt_bias = RNG.standard_normal(nv, dtype=f32)
    want = reference_conv(qkvz, ba, state, conv_w, a_log, dt_bias, 0.25, nk, nv, dk, dv, hr, kd)
    outs = run_conv(s, qkvz, ba, state, conv_w, a_log, dt_bias, 0.25, nk, nv, dk, dv, hr, kd)
    np.testing.assert_array_equal(state, want[0].astype(f32))  # the state only shifts and appends
    for got, ref in zip(outs, want[1:]):
        np.testing.assert_allclose(got, ref, rtol=2e-5, atol=2e-6)
    if hr == 2:  # value heads 0 and 1 share key head 0
        np.testing.assert_array_equal(outs[0][0], outs[0][1])
        np.testing.assert_array_equal(outs[1][0], outs[1][1])


def test_conv_edge_values():
    nk, nv, dk, dv, hr, kd = 1, 2, 8, 8, 2, 1
    conv_dim = 2 * dk + nv * dv
    s = zelmor.CpuDecodeStore()
    qkvz = RNG.standard_normal(2 * dk + 2 * hr * dv, dtype=f32)
    qkvz[:dk] = 0  # a zero query normalises to zeros, not NaN
    ba = np.array([0, 0, 25, 0], f32)  # softplus(25) = 25, softplus(0) = log 2
    state = np.full((conv_dim, 1), 99, f32)
    conv_w = np.full((conv_dim, 1), 2, f32)  # kd = 1: a per-channel scale
    a_log = np.zeros(nv, f32)
    dt_bias = np.zeros(nv, f32)
    q, k, v, z, g, beta = run_conv(s, qkvz, ba, state, conv_w, a_log, dt_bias, 1.0, nk, nv, dk, dv, hr, kd)
    assert not q.any()
    np.testing.assert_array_equal(state[:, 0], np.concatenate([qkvz[:2 * dk], qkvz[2 * dk:2 * dk + 2 * dv]]))
    np.testing.assert_allclose(v.ravel(), silu(2 * qkvz[2 * dk:2 * dk + 2 * dv].astype(np.float64)), rtol=1e-6)
    assert g[0] == -25.0
    assert g[1] == -np.float32(np.log(2.0))
    assert (beta == 0.5).all()


@pytest.mark.parametrize("nv,dk,dv", [(1, 8, 8), (3, 5, 16), (2, 16, 24)])
def test_recurrent_step_matches_reference(nv, dk, dv):
    s = zelmor.CpuDecodeStore()
    state = RNG.standard_normal((nv, dk, dv), dtype=f32)
    q, k = (RNG.standard_normal((nv, dk), dtype=f32) for _ in range(2))
    v = RNG.standard_normal((nv, dv), dtype=f32)
    g = -np.abs(RNG.standard_normal(nv, dtype=f32))
    beta = RNG.uniform(0, 1, nv).astype(f32)
    want_s, want_o = reference_recurrent(state, q, k, v, g, beta)
    out = np.full((nv, dv), np.nan, f32)
    s.linear_attention_recurrent(addr(state), addr(q), addr(k), addr(v), addr(g), addr(beta), addr(out), nv, dk, dv)
    np.testing.assert_allclose(state, want_s, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(out, want_o, rtol=1e-5, atol=1e-5)


def test_recurrent_special_cases():
    s = zelmor.CpuDecodeStore()
    nv, dk, dv = 1, 8, 8
    q, k = (RNG.standard_normal((nv, dk), dtype=f32) for _ in range(2))
    v = RNG.standard_normal((nv, dv), dtype=f32)
    out = np.zeros((nv, dv), f32)
    # g = 0, beta = 1 from a zero state: S = k v^T, output (k . q) v
    state = np.zeros((nv, dk, dv), f32)
    zero, one, g = np.zeros(1, f32), np.ones(1, f32), np.array([-0.5], f32)  # kept alive across the calls
    s.linear_attention_recurrent(addr(state), addr(q), addr(k), addr(v), addr(zero), addr(one), addr(out), nv, dk, dv)
    np.testing.assert_allclose(state[0], np.outer(k[0], v[0]), rtol=1e-6)
    np.testing.assert_allclose(out[0], (k[0] @ q[0]) * v[0], rtol=1e-5, atol=1e-6)
    # beta = 0: the state is only decayed, the output reads the decayed state
    before = state.copy()
    s.linear_attention_recurrent(addr(state), addr(q), addr(k), addr(v), addr(g), addr(zero), addr(out), nv, dk, dv)
    np.testing.assert_allclose(state, before * np.exp(np.float32(-0.5)), rtol=1e-6)
    np.testing.assert_allclose(out[0], q[0] @ state[0], rtol=1e-5, atol=1e-6)


# nk, nv, dk, dv, hr, kernel_dim that describe no consistent set of buffers:
# refused before a byte is read (nk x hr > nv wrote past the outputs).
BAD_LA_SHAPES = [
    ((1, 1, 8, 8, 0, 1), "nv 1 must equal nk 1 x hr 0"),
    ((4, 2, 8, 8, 4, 1), "nv 2 must equal nk 4 x hr 4"),
    ((1, 2, 8, 8, 1, 1), "nv 2 must equal nk 1 x hr 1"),
    ((1, 1, 0, 8, 1, 1), "dk must be positive"),
    ((1, 1, 8, 4, 1, 1), "dv 4 must be a positive multiple of 8"),
    ((1, 1, 8, 8, 1, 0), "kernel_dim must be positive"),
]


@pytest.mark.parametrize("shape, message", BAD_LA_SHAPES, ids=[m for _, m in BAD_LA_SHAPES])
def test_conv_refuses_inconsistent_head_counts(shape, message):
    s = zelmor.CpuDecodeStore()
    buf = np.zeros(64, f32)
    before = buf.copy()
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.linear_attention_conv(*([addr(buf)] * 6), 1.0, *([addr(buf)] * 6), *shape)
    assert np.array_equal(buf, before)


def test_layer_registration_needs_a_graph():
    s = zelmor.CpuDecodeStore()
    buf = np.zeros(64, f32)
    calls = [
        lambda: s.add_decode_gqa_layer(0, 1, 0, 1, 2, 3, 0, 0, 0, 0, False, 4, 2, 8, 0.35),
        lambda: s.set_decode_rope(addr(buf), addr(buf), 4, 8),
        lambda: s.add_decode_la_layer(0, 1, 0, 1, 2, *([addr(buf)] * 4), 1, 1, 8, 8, 1, 4, 1.0),
        lambda: s.add_decode_mla_layer(0, 1, 0, 1, None, 2, 3, addr(buf), 0, addr(buf), 0, addr(buf), 0, 0, 0,
                                       addr(buf), addr(buf), 0, 0, 1, 8, 0, 0, 0, 1.0),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^Call configure_decode first$"):
            call()
