"""CpuDecodeStore registry: quantized storage, matmul against a numpy model of
the quantizer, ids, byte counts, errors, tiled repack and mmap consolidation."""
import numpy as np
import pytest

import zelmor

RNG = np.random.default_rng(7)


def addr(a):
    return a.ctypes.data


def bf16_round(x):
    """f32 -> bf16 (round to nearest, ties to even on the bit pattern) -> f32."""
    u = np.asarray(x, np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) & 0xFFFF0000
    return u.astype(np.uint32).view(np.float32)


def round_half_away(v):
    t = np.trunc(v)
    return t + np.where(np.abs(v - t) >= 0.5, np.sign(v), 0).astype(v.dtype)


def quantize_weight(w, group, bits):
    """Dequantized weight [N, K] in float64, as the store's quantizer builds it."""
    qmax = np.float32(7 if bits == 4 else 127)
    lo, hi = (-8, 7) if bits == 4 else (-128, 127)
    n, k = w.shape
    g = w.reshape(n, k // group, group)
    amax = np.fmax.reduce(np.abs(g), axis=2, initial=np.float32(0))  # NaN never raises it
    live = amax > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(live, amax / qmax, np.float32(1)).astype(np.float32)
        mult = np.where(live, qmax / amax, np.float32(0)).astype(np.float32)
        q = round_half_away((g * mult[:, :, None]).astype(np.float32))
    q = np.clip(np.nan_to_num(q, nan=0.0), lo, hi)
    return (q * bf16_round(scale)[:, :, None].astype(np.float64)).reshape(n, k)


def quantize_act(x, group):
    g = x.reshape(-1, group)
    amax = np.abs(g).max(axis=1)
    live = amax > 0
    scale = np.where(live, amax / np.float32(32767), np.float32(1)).astype(np.float32)
    mult = np.where(live, np.float32(32767) / np.where(live, amax, 1), np.float32(0)).astype(np.float32)
    q = np.clip(round_half_away((g * mult[:, None]).astype(np.float32)), -32768, 32767)
    return (q * scale[:, None].astype(np.float64)).reshape(-1)


def reference_matmul(w, x, group, bits):
    wq = quantize_weight(w, group, bits)
    return wq @ quantize_act(x, group), np.abs(wq) @ np.abs(quantize_act(x, group))


def run_matmul(store, wid, x, rows):
    out = np.full(rows, np.nan, np.float32)
    store.matmul(wid, addr(x), addr(out))
    return out


@pytest.mark.parametrize("bits", [4, 8])
@pytest.mark.parametrize("rows", [1, 64, 65, 300])
@pytest.mark.parametrize("parallel", [True, False])
def test_matmul_matches_quantizer_model(bits, rows, parallel):
    group, cols = 64, 256
    s = zelmor.CpuDecodeStore(group_size=group, parallel=parallel)
    w = RNG.standard_normal((rows, cols), dtype=np.float32)
    x = RNG.standard_normal(cols, dtype=np.float32)
    wid = s.store_weight_f32(addr(w), rows, cols, bits)
    got = run_matmul(s, wid, x, rows)
    want, mag = reference_matmul(w, x, group, bits)
    np.testing.assert_allclose(got, want, rtol=0, atol=float(mag.max()) * 2e-6)


def one_hot_columns(store, wid, rows, cols):
    """Dequantized weight read back column by column (a one-hot input is exact)."""
    cols_out = []
    for k in range(cols):
        x = np.zeros(cols, np.float32)
        x[k] = 1.0
        cols_out.append(run_matmul(store, wid, x, rows))
    return np.stack(cols_out, axis=1)


def test_quantizer_ties_zero_group_and_nan():
    group = 8
    s = zelmor.CpuDecodeStore(group_size=group)
    w = np.zeros((2, 16), np.float32)
    # row 0, group 0: amax 14 -> multiplier 0.5, scale 2; +-7 -> +-3.5 -> +-4 (away from zero)
    w[0, :8] = [14, 7, -7, 3, -3, 1, 0, -14]
    # row 0, group 1: all zeros -> scale 1, every code 0
    # row 1: a NaN is ignored by amax and quantizes to 0
    w[1, :8] = [np.nan, 7, 1, 0, 0, 0, 0, -2]
    w[1, 8:] = 127 * np.arange(8, dtype=np.float32) / 7
    for bits in (4, 8):
        wid = s.store_weight_f32(addr(w), 2, 16, bits)
        got = one_hot_columns(s, wid, 2, 16)
        want = quantize_weight(w, group, bits)
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=0)
    int4 = one_hot_columns(s, 0, 2, 16)
    # 3.5, 1.5 and 0.5 all round away from zero: codes 7, 4, -4, 2, -2, 1, 0, -7 at scale 2
    assert list(int4[0, :8]) == [14, 8, -8, 4, -4, 2, 0, -14]
    assert not int4[0, 8:].any()
    assert int4[1, 0] == 0


def test_ids_counts_and_bytes():
    s = zelmor.CpuDecodeStore(group_size=32)
    w = RNG.standard_normal((10, 64), dtype=np.float32)
    assert s.store_weight_f32(addr(w), 10, 64, 4) == 0
    assert s.store_weight_f32(addr(w), 10, 64, 8) == 1
    norm = np.ones(64, np.float32)
    assert [s.store_norm_weight(addr(norm), 64) for _ in range(2)] == [0, 1]
    gate = RNG.standard_normal((4, 64), dtype=np.float32)
    bias = np.zeros(4, np.float32)
    corr = np.zeros(3, np.float32)
    assert s.store_route_weight(addr(gate), 4, 64) == 0
    assert s.store_route_weight(addr(gate), 4, 64, bias_ptr=addr(bias), bias_len=4,
                                e_score_corr_ptr=addr(corr), e_score_corr_len=3) == 1
    # a pointer with a zero length keeps no vector
    assert s.store_route_weight(addr(gate), 4, 64, bias_ptr=addr(bias), bias_len=0) == 2
    assert s.num_weights() == 2 and s.num_route_weights() == 3
    int4 = 64 // 8 * 10 * 4 + 2 * 10 * 2
    int8 = (64 * 10 + 3) // 4 * 4 + 2 * 10 * 2
    assert s.weight_bytes(0) == int4 and s.weight_bytes(1) == int8
    assert s.total_bytes() == int4 + int8 + 3 * 4 * 256 + 4 * (4 + 3)


def test_int8_odd_byte_count_is_padded():
    s = zelmor.CpuDecodeStore(group_size=2)
    w = RNG.standard_normal((3, 2), dtype=np.float32)  # 6 bytes -> 2 words
    wid = s.store_weight_f32(addr(w), 3, 2, 8)
    assert s.weight_bytes(wid) == 2 * 4 + 3 * 2
    x = RNG.standard_normal(2, dtype=np.float32)
    want, mag = reference_matmul(w, x, 2, 8)
    np.testing.assert_allclose(run_matmul(s, wid, x, 3), want, atol=float(mag.max()) * 2e-6)


@pytest.mark.parametrize(
    "group,cols,bits,exc,msg",
    [
        (128, 128, 3, ValueError, "num_bits must be 4 or 8, got 3"),
        (128, 136, 4, ValueError, "cols 136 must be divisible by group_size 128"),
        (4, 12, 4, ValueError, "cols 12 must be divisible by 8 for INT4"),
        (4, 16, 4, zelmor.InternalFault, "assertion failed: group_size % 8 == 0"),
    ],
)
def test_store_weight_errors_leave_table_unchanged(group, cols, bits, exc, msg):
    s = zelmor.CpuDecodeStore(group_size=group)
    w = np.ones((2, cols), np.float32)
    with pytest.raises(exc) as info:
        s.store_weight_f32(addr(w), 2, cols, bits)
    assert str(info.value) == msg
    assert s.num_weights() == 0 and s.total_bytes() == 0


def test_matmul_errors():
    s = zelmor.CpuDecodeStore(group_size=32)
    a = RNG.standard_normal((8, 64), dtype=np.float32)
    b = RNG.standard_normal((8, 32), dtype=np.float32)
    s.store_weight_f32(addr(a), 8, 64, 4)
    s.store_weight_f32(addr(b), 8, 32, 4)
    x = np.zeros(64, np.float32)
    with pytest.raises(ValueError, match=r"^weight_id 2 out of range \(2\)$"):
        s.matmul(2, addr(x), addr(x))
    with pytest.raises(ValueError, match="^weight_ids and output_ptrs must have same length$"):
        s.matmul_batch([0], addr(x), [])
    assert s.matmul_batch([], 0, []) is None  # nothing is touched, not even the input
    out0 = np.full(8, np.nan, np.float32)
    out1 = np.full(8, np.nan, np.float32)
    with pytest.raises(zelmor.InternalFault, match="^All weights in batch must have same K$"):
        s.matmul_batch([0, 1], addr(x), [addr(out0), addr(out1)])
    assert not np.isnan(out0).any() and np.isnan(out1).all()  # earlier outputs are written
    with pytest.raises(zelmor.InternalFault):
        s.matmul_batch([5], addr(x), [addr(out0)])
    with pytest.raises(zelmor.InternalFault):
        s.weight_bytes(2)


def test_matmul_batch_equals_single_matmuls():
    s = zelmor.CpuDecodeStore(group_size=64)
    ws = [RNG.standard_normal((r, 128), dtype=np.float32) for r in (16, 65, 130)]
    ids = [s.store_weight_f32(addr(w), w.shape[0], 128, bits) for w, bits in zip(ws, (4, 8, 4))]
    x = RNG.standard_normal(128, dtype=np.float32)
    outs = [np.zeros(w.shape[0], np.float32) for w in ws]
    s.matmul_batch(ids, addr(x), [addr(o) for o in outs])
    for wid, w, o in zip(ids, ws, outs):
        np.testing.assert_array_equal(o, run_matmul(s, wid, x, w.shape[0]))


def layout_store(parallel=True):
    s = zelmor.CpuDecodeStore(group_size=64, parallel=parallel)
    shapes = [(64, 128, 4), (65, 128, 8), (300, 256, 4), (513, 128, 8), (7, 64, 4)]
    ws = []
    for rows, cols, bits in shapes:
        w = RNG.standard_normal((rows, cols), dtype=np.float32)
        s.store_weight_f32(addr(w), rows, cols, bits)
        ws.append(w)
    xs = [RNG.standard_normal(w.shape[1], dtype=np.float32) for w in ws]
    return s, ws, xs


def outputs(s, ws, xs):
    return [run_matmul(s, i, x, w.shape[0]) for i, (w, x) in enumerate(zip(ws, xs))]


@pytest.mark.parametrize("order", ["repack", "consolidate", "repack_then_consolidate", "consolidate_then_repack"])
def test_layouts_give_the_plain_results(order):
    s, ws, xs = layout_store()
    plain = outputs(s, ws, xs)
    bytes_before = s.total_bytes()
    for step in order.split("_then_"):
        getattr(s, {"repack": "repack_to_tiled", "consolidate": "consolidate_weights_mmap"}[step])()
    if "repack" not in order:
        assert s.total_bytes() == bytes_before  # tiling pads to 256 columns, consolidation does not
    for got, want in zip(outputs(s, ws, xs), plain):
        np.testing.assert_array_equal(got, want)
    s.repack_to_tiled()  # repacks what is left, also consolidated views; again, nothing
    s.repack_to_tiled()
    for got, want in zip(outputs(s, ws, xs), plain):
        np.testing.assert_array_equal(got, want)


def test_consolidation_once():
    assert zelmor.CpuDecodeStore().consolidate_weights_mmap() is None
    s, ws, xs = layout_store()
    s.consolidate_weights_mmap()
    with pytest.raises(RuntimeError, match="^Weights already consolidated into mmap$"):
        s.consolidate_weights_mmap()
    w = RNG.standard_normal((8, 64), dtype=np.float32)
    wid = s.store_weight_f32(addr(w), 8, 64, 4)  # storing after consolidation still works
    x = RNG.standard_normal(64, dtype=np.float32)
    want, mag = reference_matmul(w, x, 64, 4)
    np.testing.assert_allclose(run_matmul(s, wid, x, 8), want, atol=float(mag.max()) * 2e-6)
    del s  # the regions are unmapped with the store
