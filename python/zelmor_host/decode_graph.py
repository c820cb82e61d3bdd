"""Wiring of the decode graph: every layer of the model added to a
`CpuDecodeStore` in model order (attention of its kind, then its dense or
MoE MLP), the rotary tables, and the engine's experts connected."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from .decode_weights import StoredWeights
from .model_config import HostModelConfig
from .rope import rope_tables


def addr(a: npt.NDArray[Any] | None) -> int | None:
    return int(a.ctypes.data) if a is not None else None


def build_graph(store: Any, engine: Any, cfg: HostModelConfig, w: StoredWeights,
                max_seq: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """Configures, fills and finalizes the graph; returns the rotary tables
    (cos, sin), which the graph reads for as long as it lives."""
    s, keep = store, w.keep
    kw: dict[str, Any] = {}
    if cfg.n_group > 1:
        kw = dict(n_group=cfg.n_group, topk_group=cfg.topk_group, topk_method=cfg.topk_method)
    s.configure_decode(cfg.hidden_size, cfg.num_layers, cfg.eps, w.final_norm, w.lm_head, cfg.vocab_size,
                       cfg.topk, cfg.scoring_func, cfg.norm_topk_prob, cfg.routed_scaling_factor,
                       addr(w.embedding), **kw)
    cos, sin = rope_tables(cfg.rope, max_seq)
    keep.extend((cos, sin))
    for i, lw in enumerate(w.layers):
        a = lw.attn
        kind = cfg.attention[i]
        if kind == "gqa":
            g = cfg.gqa
            assert g is not None
            qn, kn = a.get("q_norm"), a.get("k_norm")
            sinks = a.get("sinks")
            s.add_decode_gqa_layer(
                lw.input_norm, lw.post_attn_norm, a["q"], a["k"], a["v"], a["o"],
                addr(qn) or 0, 0 if qn is None else qn.size, addr(kn) or 0, 0 if kn is None else kn.size,
                g.gated, g.num_heads, g.num_kv_heads, g.head_dim, g.sm_scale,
                sinks_ptr=addr(sinks), sinks_len=0 if sinks is None else sinks.size,
                sliding_window=cfg.sliding_window[i], qk_norm_whole=g.qk_norm_whole,
                qk_norm_after_rope=g.qk_norm_after_rope, **({"rope": False} if i in cfg.no_rope else {}),
                **{f"{p}_bias_ptr": addr(a.get(f"{p}_bias")) for p in "qkvo"})
        elif kind == "linear":
            la = cfg.linear
            assert la is not None
            s.add_decode_la_layer(lw.input_norm, lw.post_attn_norm, a["qkvz"], a["ba"], a["out"],
                                  addr(a["conv_weight"]), addr(a["a_log"]), addr(a["dt_bias"]),
                                  addr(a["norm_weight"]), la.nk, la.nv, la.dk, la.dv, la.hr, la.kernel_dim,
                                  la.dk ** -0.5)
        else:
            m = cfg.mla
            assert m is not None
            qa_norm = a.get("q_a_norm")
            s.add_decode_mla_layer(
                lw.input_norm, lw.post_attn_norm, a["kv_a"], a["o"], a.get("q"), a.get("q_a"), a.get("q_b"),
                addr(a["w_kc"]), a["w_kc"].size, addr(a["w_vc"]), a["w_vc"].size,
                addr(a["kv_a_norm"]), a["kv_a_norm"].size, addr(qa_norm) or 0,
                0 if qa_norm is None else qa_norm.size, addr(cos), addr(sin), cos.size,
                max_seq, m.num_heads, m.kv_lora_rank, m.qk_nope_dim, m.qk_rope_dim, m.v_head_dim,
                m.sm_scale)
        mlp = lw.mlp
        if mlp["kind"] == "dense":
            s.set_decode_layer_dense(i, mlp["gate"], mlp["up"], mlp["down"])
        else:
            s.set_decode_layer_moe(i, mlp["route"], mlp["moe_layer_idx"], shared_gate_up_wid=mlp.get("shared_gate_up"),
                                   shared_down_wid=mlp.get("shared_down"), shared_gate_wid=mlp.get("shared_gate"))
    if cfg.gqa is not None and "gqa" in cfg.attention:
        s.set_decode_rope(addr(cos), addr(sin), cos.shape[1], max_seq)
    s.repack_to_tiled()
    s.consolidate_weights_mmap()
    s.set_moe_store(engine)
    s.finalize_decode()
    return cos, sin
