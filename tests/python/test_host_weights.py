"""Every non-expert weight of a transformers-saved tiny model lands in the
decode store under the right id: each stored matrix multiplies like its
source tensor (within INT8 error), padded MLPs stay exact, routers keep
their bias / correction vectors."""
import numpy as np
import pytest
import zelmor
from host_models import FAMILY_CONFIGS, write_tiny_model

from zelmor_host.checkpoint import Checkpoint
from zelmor_host.decode_weights import (choose_group_size, grouped_linear_projections, interleaved_to_halves,
                                        store_model_weights)
from zelmor_host.model_config import LinearSpec, UnsupportedModel, load_model_config


@pytest.fixture(scope="module", params=sorted(FAMILY_CONFIGS))
def stored(request, tmp_path_factory):
    family = request.param
    path = tmp_path_factory.mktemp(family)
    model = write_tiny_model(str(path), family)
    cfg = load_model_config(str(path))
    store = zelmor.CpuDecodeStore(group_size=choose_group_size(cfg), norm_bias_one=cfg.norm_bias_one)
    steps = []
    ck = Checkpoint(str(path))
    w = store_model_weights(store, cfg, ck, 8, steps.append)
    return family, cfg, store, w, ck, model, len(steps)


def matmul(store, wid, x, rows):
    x = np.ascontiguousarray(x, dtype=np.float32)
    out = np.zeros(rows, dtype=np.float32)
    store.matmul(wid, x.ctypes.data, out.ctypes.data)
    return out


def expect_product(store, wid, source, group, sort=False):
    """`sort`: the stored rows are `source`'s in another order (sorting moves
    two vectors no further apart)."""
    # MLP intermediates are stored padded with zero columns to a whole group.
    source = np.pad(source, ((0, 0), (0, -source.shape[1] % group)))
    rng = np.random.default_rng(3)
    x = rng.standard_normal(source.shape[1], dtype=np.float32)
    want = source @ x
    got = matmul(store, wid, x, source.shape[0])
    if sort:
        got, want = np.sort(got), np.sort(want)
    assert np.linalg.norm(got - want) <= 0.02 * np.linalg.norm(want)


def test_every_matrix_multiplies_like_its_source(stored):
    family, cfg, store, w, ck, _, steps = stored
    assert steps == cfg.num_layers + 1  # progress: one per layer and one for the head
    assert store.num_route_weights() == cfg.mlp.count("moe")
    head = ck.f32(cfg.lm_head) if cfg.lm_head in ck else w.embedding  # tied and not saved
    expect_product(store, w.lm_head, head, w.group_size)
    for i, lw in enumerate(w.layers):
        a = lw.attn
        base = f"{cfg.prefix}.layers.{i}.self_attn"
        if cfg.attention[i] == "gqa":
            q = ck.f32(f"{base}.q_proj.weight")
            if cfg.gqa.rope_interleaved:  # rotary pairs reordered into halves within each head
                q = interleaved_to_halves(q, cfg.gqa.head_dim, cfg.rope.dim)
            expect_product(store, a["q"], q, w.group_size)
            expect_product(store, a["o"], ck.f32(f"{base}.o_proj.weight"), w.group_size)
            assert ("q_bias" in a) == cfg.gqa.attention_bias and ("sinks" in a) == cfg.gqa.sinks
        elif cfg.attention[i] == "linear":
            la = f"{cfg.prefix}.layers.{i}.linear_attn"
            if f"{la}.in_proj_qkvz.weight" in ck:
                expect_product(store, a["qkvz"], ck.f32(f"{la}.in_proj_qkvz.weight"), w.group_size)
            else:  # split projections, regrouped by key head: every row of them once (the order is the oracle's)
                expect_product(store, a["qkvz"], np.concatenate([ck.f32(f"{la}.in_proj_{x}.weight") for x in ("qkv", "z")]),
                               w.group_size, sort=True)
                expect_product(store, a["ba"], np.concatenate([ck.f32(f"{la}.in_proj_{x}.weight") for x in ("b", "a")]),
                               w.group_size, sort=True)
            assert a["norm_weight"].size == cfg.linear.nv * cfg.linear.dv
        else:
            expect_product(store, a["kv_a"], ck.f32(f"{base}.kv_a_proj_with_mqa.weight"), w.group_size)
            kv_b = ck.f32(f"{base}.kv_b_proj.weight").reshape(cfg.mla.num_heads, -1, cfg.mla.kv_lora_rank)
            w_kc = (a["w_kc"].astype(np.uint32) << 16).view(np.float32)
            np.testing.assert_allclose(w_kc, kv_b[:, :cfg.mla.qk_nope_dim], rtol=1e-2, atol=1e-6)
        if lw.mlp["kind"] == "dense":
            expect_product(store, lw.mlp["down"], ck.f32(f"{cfg.prefix}.layers.{i}.mlp.down_proj.weight"), w.group_size)
        else:
            assert lw.mlp["moe_layer_idx"] == cfg.mlp[:i].count("moe")
            assert ("shared_gate_up" in lw.mlp) == (cfg.shared_intermediate_size > 0)
            if "shared_gate_up" in lw.mlp:
                expect_shared_expert(store, cfg, w, ck, i)


def expect_shared_expert(store, cfg, w, ck, i):
    """gate rows, zero padding, up rows, zero padding: exact zeros in the padding."""
    m = w.layers[i].mlp
    base = next(b for b in (f"{cfg.prefix}.layers.{i}.mlp.{n}" for n in ("shared_expert", "shared_experts", "shared_mlp"))
                if f"{b}.gate_proj.weight" in ck)
    gate, up = ck.f32(f"{base}.gate_proj.weight"), ck.f32(f"{base}.up_proj.weight")
    inter = gate.shape[0]
    rows = -(-inter // w.group_size) * w.group_size
    x = np.random.default_rng(4).standard_normal(cfg.hidden_size, dtype=np.float32)
    got = matmul(store, m["shared_gate_up"], x, 2 * rows)
    want = np.concatenate([gate @ x, np.zeros(rows - inter), up @ x, np.zeros(rows - inter)])
    assert np.linalg.norm(got - want) <= 0.02 * np.linalg.norm(want)
    assert np.all(got[inter:rows] == 0) and np.all(got[rows + inter:] == 0)


def test_missing_tensor_names_it(tmp_path):
    write_tiny_model(str(tmp_path), "qwen3_moe", num_hidden_layers=2)
    cfg = load_model_config(str(tmp_path))
    cfg.tie_word_embeddings = False
    ck = Checkpoint(str(tmp_path))
    del ck.weight_map["lm_head.weight"]
    store = zelmor.CpuDecodeStore(group_size=choose_group_size(cfg))
    with pytest.raises(UnsupportedModel, match="checkpoint has no tensor lm_head.weight"):
        store_model_weights(store, cfg, ck, 4)


def test_split_linear_projection_of_wrong_shape_is_named():
    la = LinearSpec(nk=2, nv=4, dk=16, dv=8, kernel_dim=3)
    w = {"qkv": np.zeros((96, 64), np.float32), "z": np.zeros((32, 64), np.float32),
         "b": np.zeros((4, 64), np.float32), "a": np.zeros((2, 64), np.float32)}
    with pytest.raises(UnsupportedModel, match=r"in_proj_a has shape \[2, 64\], expected \[4, 64\]"):
        grouped_linear_projections(la, *w.values())
