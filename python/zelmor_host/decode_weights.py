"""Stores every non-expert weight of a model in a `CpuDecodeStore`: matrices
quantized on arrival, norm vectors, router gates; the arrays the graph keeps
addresses of (embedding table, MLA up-projections, linear-attention tables)
stay with the returned record, which the host keeps alive. `load_model_weights`
keeps all of it in a cache file beside the expert caches, so a warm start reads
the file instead of the shards."""

from __future__ import annotations

import hashlib
import json
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .model_config import GROUP_SIZES, HostModelConfig, UnsupportedModel

GGUF_BLOCK = 32  # Q4_0/Q4_1/Q5_x/Q8_0 blocks and the 32-wide K-quant sub-blocks

# Roles of the decode store's matrices, each stored at its own width; the
# attention projections may also be set one by one (they default to
# "attention"; MLA has q and o of them).
ROLES = ("attention", "mlp", "lm_head")
PROJECTIONS = ("q", "k", "v", "o")

# What `bits` alone selects: the experts' group size (the largest dividing the
# model's widths, up to this) and the decode store's widths. At INT4 the value
# and output projections stay at INT8: of the roles tried one at a time they
# carry most of the logit error for few bytes (bench/quality/README.md).
PRESETS: dict[int, dict[str, Any]] = {4: dict(group_size=128, dense_bits={"v": 8, "o": 8}), 8: dict(group_size=128, dense_bits=8)}


def _group_widths(cfg: HostModelConfig) -> list[int]:
    widths = [cfg.hidden_size, cfg.moe_intermediate_size]
    if cfg.shared_intermediate_size:  # the engine groups the shared block too
        widths.append(cfg.shared_intermediate_size)
    if cfg.gqa:
        widths.append(cfg.gqa.num_heads * cfg.gqa.head_dim)
    if cfg.linear:
        widths.append(cfg.linear.nv * cfg.linear.dv)
    if cfg.mla:
        widths.append(cfg.mla.num_heads * cfg.mla.v_head_dim)
        if cfg.mla.q_lora_rank:
            widths.append(cfg.mla.q_lora_rank)
    return widths


def choose_group_size(cfg: HostModelConfig, at_most: int | None = None) -> int:
    """The largest group size (not above `at_most`) dividing the input width
    of every stored matrix and of the routed experts, whose activations the
    graph quantizes with the same group size (dense and shared MLP
    intermediates are padded instead). Experts from a blocked source
    (`cfg.expert_block`) convert at that block size, so the whole model then
    runs at it where the widths allow."""
    widths = _group_widths(cfg)
    for g in ((cfg.expert_block,) if cfg.expert_block else ()) + GROUP_SIZES:
        if (at_most is None or g <= at_most) and all(w % g == 0 for w in widths):
            return g
    raise UnsupportedModel(f"{cfg.family}: matrix input widths {widths} are not multiples of 8")


def check_group_size(cfg: HostModelConfig, group: object) -> int:
    """`group` as asked for by a caller: one of GROUP_SIZES dividing every
    matrix input width (ValueError names the choices otherwise)."""
    if isinstance(group, bool) or not isinstance(group, int) or group not in GROUP_SIZES:
        raise ValueError(f"group_size must be one of {', '.join(map(str, GROUP_SIZES))}, got {group!r}")
    widths = _group_widths(cfg)
    if any(w % group for w in widths):
        fits = [str(g) for g in GROUP_SIZES if all(w % g == 0 for w in widths)]
        raise ValueError(f"group_size {group} does not divide the matrix input widths "
                         f"{', '.join(map(str, sorted(set(widths))))} of this model (choose from {', '.join(fits)})")
    return group


def describe_widths(widths: dict[str, int]) -> str:
    """{role: width} as one short phrase: "INT4", "INT4, v/o INT8"."""
    base = widths["attention"] if len({widths[r] for r in ROLES}) == 1 else None
    if base is None:
        return ", ".join(f"{r} INT{widths[r]}" for r in ROLES + PROJECTIONS)
    other = [p for p in PROJECTIONS if widths[p] != base]
    widths_of = sorted({widths[p] for p in other})
    return f"INT{base}" + "".join(f", {'/'.join(p for p in other if widths[p] == w)} INT{w}" for w in widths_of)


def role_bits(bits: int, dense_bits: Any) -> dict[str, int]:
    """{role: width} for the decode store's matrices: `dense_bits` as one
    width for all of them, a {role: width} mapping (roles left out take
    `bits`), or None (all at `bits`)."""
    out = dict.fromkeys(ROLES, bits)
    if dense_bits is None:
        return out
    given = dense_bits if isinstance(dense_bits, dict) else dict.fromkeys(ROLES, dense_bits)
    for role, b in given.items():
        if role not in ROLES + PROJECTIONS:
            raise ValueError(f"dense_bits: unknown role {role!r} (roles: {', '.join(ROLES + PROJECTIONS)})")
        if isinstance(b, bool) or b not in (4, 8):
            raise ValueError(f"dense_bits must be 4 or 8, got {b!r}")
        out[role] = b
    for proj in PROJECTIONS:
        out.setdefault(proj, out["attention"])
    return out


def bf16_bits(a: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """f32 -> bf16 bit patterns, round to nearest even."""
    bits = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def padded(n: int, group: int) -> int:
    return -(-n // group) * group


@dataclass
class LayerWeights:
    input_norm: int
    post_attn_norm: int
    attn: dict[str, Any]  # weight ids and host arrays of the attention kind
    mlp: dict[str, Any]  # "dense": gate/up/down ids; "moe": route id and shared ids


@dataclass
class StoredWeights:
    group_size: int
    bits: int | dict[str, int]
    embedding: npt.NDArray[Any]  # [vocab][H] f32
    final_norm: int
    lm_head: int
    layers: list[LayerWeights] = field(default_factory=list)
    keep: list[Any] = field(default_factory=list)  # arrays whose addresses the graph holds


class _Storer:
    def __init__(self, store: Any, bits: int | dict[str, int], group: int) -> None:
        self.store, self.group = store, group
        self.widths = bits if isinstance(bits, dict) else dict.fromkeys(ROLES, bits)
        self.role = "attention"

    def matrix(self, w: npt.ArrayLike, role: str | None = None) -> int:
        w = np.ascontiguousarray(w, dtype=np.float32)
        rows, cols = w.shape
        role = role or self.role
        return int(self.store.store_weight_f32(w.ctypes.data, rows, cols, self.widths.get(role, self.widths["attention"])))

    def norm(self, w: npt.ArrayLike) -> int:
        w = np.ascontiguousarray(w, dtype=np.float32)
        return int(self.store.store_norm_weight(w.ctypes.data, w.size))

    def gated_mlp(self, gate: npt.NDArray[Any], up: npt.NDArray[Any],
                  down: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
        """Gate and up rows padded with zeros to a whole group, down columns
        likewise: silu(0) * 0 = 0, so the padding changes nothing."""
        inter = gate.shape[0]
        p = padded(inter, self.group)
        if p != inter:
            gate = np.pad(gate, ((0, p - inter), (0, 0)))
            up = np.pad(up, ((0, p - inter), (0, 0)))
            down = np.pad(down, ((0, 0), (0, p - inter)))
        return gate, up, down


def _attention(s: _Storer, cfg: Any, ck: Any, p: _Names, keep: list[Any]) -> dict[str, Any]:
    kind = cfg.attention[p.layer]
    a: dict[str, Any] = {}
    if kind == "gqa":
        g = cfg.gqa
        for proj in ("q", "k", "v", "o"):
            w = ck.f32(f"{p.attn}.{proj}_proj.weight")
            b = ck.f32(f"{p.attn}.{proj}_proj.bias") if g.attention_bias and f"{p.attn}.{proj}_proj.bias" in ck else None
            if g.rope_interleaved and proj in "qk":
                w, b = (None if x is None else interleaved_to_halves(x, g.head_dim, cfg.rope.dim) for x in (w, b))
            a[proj] = s.matrix(w, proj)
            if b is not None:
                a[f"{proj}_bias"] = np.ascontiguousarray(b)
        if g.qk_norm:
            for n, name in (("q_norm", g.q_norm_name), ("k_norm", g.k_norm_name)):
                w = ck.f32(f"{p.attn}.{name}.weight")
                a[n] = w + np.float32(1) if cfg.norm_bias_one else w  # the head norm takes plain weights
        if g.sinks:
            a["sinks"] = ck.f32(f"{p.attn}.sinks")
    elif kind == "linear":
        la, n = cfg.linear, f"{p.base}.linear_attn"
        if f"{n}.in_proj_qkvz.weight" in ck:
            qkvz, ba = ck.f32(f"{n}.in_proj_qkvz.weight"), ck.f32(f"{n}.in_proj_ba.weight")
        else:
            qkvz, ba = grouped_linear_projections(la, *(ck.f32(f"{n}.in_proj_{x}.weight") for x in ("qkv", "z", "b", "a")))
        a["qkvz"] = s.matrix(qkvz)
        a["ba"] = s.matrix(ba)
        a["out"] = s.matrix(ck.f32(f"{n}.out_proj.weight"))
        conv = ck.f32(f"{n}.conv1d.weight")
        a["conv_weight"] = np.ascontiguousarray(conv.reshape(2 * la.nk * la.dk + la.nv * la.dv, la.kernel_dim))
        a["a_log"] = ck.f32(f"{n}.A_log")
        a["dt_bias"] = ck.f32(f"{n}.dt_bias")
        a["norm_weight"] = np.ascontiguousarray(np.tile(ck.f32(f"{n}.norm.weight"), la.nv))
    else:
        m = cfg.mla
        if m.q_lora_rank:
            a["q_a"] = s.matrix(ck.f32(f"{p.attn}.q_a_proj.weight"))
            a["q_b"] = s.matrix(ck.f32(f"{p.attn}.q_b_proj.weight"))
            a["q_a_norm"] = ck.f32(f"{p.attn}.q_a_layernorm.weight")
        else:
            a["q"] = s.matrix(ck.f32(f"{p.attn}.q_proj.weight"), "q")
        a["kv_a"] = s.matrix(ck.f32(f"{p.attn}.kv_a_proj_with_mqa.weight"))
        a["kv_a_norm"] = ck.f32(f"{p.attn}.kv_a_layernorm.weight")
        a["o"] = s.matrix(ck.f32(f"{p.attn}.o_proj.weight"), "o")
        kv_b = ck.f32(f"{p.attn}.kv_b_proj.weight").reshape(m.num_heads, m.qk_nope_dim + m.v_head_dim,
                                                             m.kv_lora_rank)
        a["w_kc"] = bf16_bits(kv_b[:, :m.qk_nope_dim, :])  # [nh][nope][rank]
        a["w_vc"] = bf16_bits(kv_b[:, m.qk_nope_dim:, :])  # [nh][v][rank]
    keep.extend(v for v in a.values() if isinstance(v, np.ndarray))
    return a


def grouped_linear_projections(la: Any, qkv: npt.NDArray[Any], z: npt.NDArray[Any], b: npt.NDArray[Any],
                               a: npt.NDArray[Any]) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The graph's linear-attention input projections, rows grouped by key
    head ([q k v z] and [b a] per group, as qwen3_next stores them), from the
    split in_proj_qkv ([all q | all k | all v]), in_proj_z, in_proj_b and
    in_proj_a. The value heads of a group are the hr that follow each other."""
    kd, vd = la.nk * la.dk, la.nv * la.dv
    want = {"in_proj_qkv": (qkv, 2 * kd + vd), "in_proj_z": (z, vd), "in_proj_b": (b, la.nv), "in_proj_a": (a, la.nv)}
    cols = qkv.shape[1] if qkv.ndim == 2 else -1
    for name, (w, rows) in want.items():
        if w.shape != (rows, cols):
            raise UnsupportedModel(f"linear attention {name} has shape {list(w.shape)}, expected [{rows}, {cols}]")

    def groups(w: npt.NDArray[Any], rows: int) -> npt.NDArray[Any]:
        return w.reshape(la.nk, rows, cols)

    v_rows = la.hr * la.dv
    qkvz = np.concatenate([groups(qkv[:kd], la.dk), groups(qkv[kd:2 * kd], la.dk), groups(qkv[2 * kd:], v_rows),
                           groups(z, v_rows)], axis=1)
    ba = np.concatenate([groups(b, la.hr), groups(a, la.hr)], axis=1)
    return np.ascontiguousarray(qkvz.reshape(-1, cols)), np.ascontiguousarray(ba.reshape(-1, cols))


def interleaved_to_halves(w: npt.NDArray[Any], head_dim: int, rot_dim: int) -> npt.NDArray[Any]:
    """Rows of a q/k projection (or bias) reordered within each head so that
    rotary pairs (2i, 2i+1) become (i, i + rot_dim/2): rotating halves then
    computes the interleaved rotation, and q.k is unchanged because q and k
    move alike. Rows past the rotary part stay where they are."""
    heads = w.shape[0] // head_dim
    order = np.concatenate([np.arange(0, rot_dim, 2), np.arange(1, rot_dim, 2), np.arange(rot_dim, head_dim)])
    order = (np.arange(heads)[:, None] * head_dim + order[None, :]).reshape(-1)
    return np.ascontiguousarray(w[order])


def _moe(s: _Storer, cfg: HostModelConfig, ck: Any, p: _Names, keep: list[Any]) -> dict[str, Any]:
    m = {}
    gate_names = [f"{p.mlp}.gate.weight", f"{p.mlp}.router.weight", f"{p.base}.block_sparse_moe.gate.weight",
                  f"{p.mlp}.gate.wg.weight"]
    gate_name = next((n for n in gate_names if n in ck), gate_names[0])
    gate = ck.f32(gate_name)
    bias = ck.f32(gate_name[: -len("weight")] + "bias") if cfg.router_bias else None
    corr = ck.first(f"{p.mlp}.gate.e_score_correction_bias", f"{p.mlp}.e_score_correction_bias",
                    f"{p.mlp}.moe_statics.e_score_correction_bias",
                    f"{p.base}.block_sparse_moe.e_score_correction_bias").reshape(-1) if cfg.e_score_correction else None
    keep.extend(x for x in (gate, bias, corr) if x is not None)
    m["route"] = s.store.store_route_weight(
        gate.ctypes.data, gate.shape[0], gate.shape[1],
        bias_ptr=None if bias is None else bias.ctypes.data, bias_len=0 if bias is None else bias.size,
        e_score_corr_ptr=None if corr is None else corr.ctypes.data, e_score_corr_len=0 if corr is None else corr.size)
    m["moe_layer_idx"] = cfg.moe_layer_index(p.layer)
    if cfg.shared_intermediate_size:
        base = next((b for b in (f"{p.mlp}.shared_expert", f"{p.mlp}.shared_experts", f"{p.mlp}.shared_mlp")
                     if f"{b}.gate_proj.weight" in ck), None)
        if base is None:
            raise UnsupportedModel(f"checkpoint has no shared expert for layer {p.layer}")
        g, u, d = s.gated_mlp(*(ck.f32(f"{base}.{n}_proj.weight") for n in ("gate", "up", "down")))
        m["shared_gate_up"] = s.matrix(np.concatenate([g, u]))
        m["shared_down"] = s.matrix(d)
        if cfg.shared_gate:
            m["shared_gate"] = s.matrix(ck.f32(f"{p.mlp}.shared_expert_gate.weight"))
    return m


class _Names:
    def __init__(self, prefix: str, layer: int) -> None:
        self.layer = layer
        self.base = f"{prefix}.layers.{layer}"
        self.attn = f"{self.base}.self_attn"
        self.mlp = f"{self.base}.mlp"


def store_model_weights(store: Any, cfg: HostModelConfig, ck: Any, bits: int | dict[str, int],
                        progress: Callable[[int], None] | None = None, group_size: int | None = None) -> StoredWeights:
    """Stores everything but the routed experts; `bits`: one width, or
    {role: width} (see `role_bits`); `group_size`: the store's (default:
    choose_group_size). `progress(n)` after each layer."""
    group = group_size or choose_group_size(cfg)
    s = _Storer(store, bits, group)
    embedding = ck.f32(f"{cfg.prefix}.embed_tokens.weight")
    out = StoredWeights(group_size=group, bits=bits, embedding=embedding, final_norm=-1, lm_head=-1)
    for layer in range(cfg.num_layers):
        p = _Names(cfg.prefix, layer)
        in_norm = s.norm(ck.f32(f"{p.base}.input_layernorm.weight"))
        post_norm = s.norm(ck.f32(f"{p.base}.post_attention_layernorm.weight"))
        s.role = "attention"
        attn = _attention(s, cfg, ck, p, out.keep)
        s.role = "mlp"
        if cfg.mlp[layer] == "dense":
            g, u, d = s.gated_mlp(*(ck.f32(f"{p.mlp}.{n}_proj.weight") for n in ("gate", "up", "down")))
            mlp = {"kind": "dense", "gate": s.matrix(g), "up": s.matrix(u), "down": s.matrix(d)}
        else:
            mlp = {"kind": "moe", **_moe(s, cfg, ck, p, out.keep)}
        out.layers.append(LayerWeights(in_norm, post_norm, attn, mlp))
        if progress:
            progress(1)
    out.final_norm = s.norm(ck.f32(f"{cfg.prefix}.norm.weight"))
    head = embedding if cfg.tie_word_embeddings and cfg.lm_head not in ck else ck.f32(cfg.lm_head)
    if head.shape[0] != cfg.vocab_size:
        raise UnsupportedModel(f"lm_head has {head.shape[0]} rows, vocab_size is {cfg.vocab_size}")
    out.lm_head = s.matrix(head, "lm_head")
    if progress:
        progress(1)
    return out


# ---- the decode weights cache ---------------------------------------------------

_HOST_FORMAT = 1  # moves on whenever the host part of the file changes shape
_ALIGN = 64


def cache_settings(cfg: HostModelConfig, bits: object, group: int, options: dict[str, Any] | None = None) -> int:
    """The key of everything that changes what is stored: the arguments (with
    any storing option), the whole parsed config and this module's own source
    (any change to how weights are stored makes older caches stale)."""
    h = hashlib.blake2b(digest_size=8)
    h.update(repr((_HOST_FORMAT, bits, group, sorted((options or {}).items()), cfg)).encode())
    with open(__file__, "rb") as f:
        h.update(f.read())
    return int.from_bytes(h.digest(), "little")


def _pack_host(w: StoredWeights) -> tuple[str, bytes]:
    """The record as (text, bytes): scalars and ids in JSON, arrays as aligned
    slices of the bytes."""
    arrays: list[Any] = []
    index: dict[int, int] = {}

    def ref(v: Any) -> Any:
        if not isinstance(v, np.ndarray):
            return v
        if id(v) not in index:
            index[id(v)] = len(arrays)
            arrays.append(np.ascontiguousarray(v))
        return {"__array__": index[id(v)]}

    layers = [[lw.input_norm, lw.post_attn_norm, {k: ref(v) for k, v in lw.attn.items()},
               {k: ref(v) for k, v in lw.mlp.items()}] for lw in w.layers]
    meta = {"group_size": w.group_size, "bits": w.bits, "embedding": ref(w.embedding), "final_norm": w.final_norm,
            "lm_head": w.lm_head, "layers": layers, "arrays": []}
    offset = 0
    for a in arrays:
        meta["arrays"].append({"dtype": a.dtype.str, "shape": list(a.shape), "offset": offset})
        offset = padded(offset + a.nbytes, _ALIGN)
    data = np.zeros(offset, np.uint8)
    for a, m in zip(arrays, meta["arrays"]):
        data[m["offset"]:m["offset"] + a.nbytes] = a.reshape(-1).view(np.uint8)
    return json.dumps(meta), data.tobytes()


def _unpack_host(text: str, data: bytes) -> StoredWeights:
    meta = json.loads(text)
    arrays = [np.frombuffer(data, np.dtype(m["dtype"]), int(np.prod(m["shape"], dtype=np.int64)),
                            m["offset"]).reshape(m["shape"]) for m in meta["arrays"]]

    def val(v: Any) -> Any:
        return arrays[v["__array__"]] if isinstance(v, dict) else v

    out = StoredWeights(group_size=meta["group_size"], bits=meta["bits"], embedding=val(meta["embedding"]),
                        final_norm=meta["final_norm"], lm_head=meta["lm_head"])
    for in_norm, post_norm, attn, mlp in meta["layers"]:
        out.layers.append(LayerWeights(in_norm, post_norm, {k: val(v) for k, v in attn.items()},
                                       {k: val(v) for k, v in mlp.items()}))
    out.keep.extend(arrays)
    return out


def _width_key(bits: int | dict[str, int]) -> object:
    return tuple(sorted(bits.items())) if isinstance(bits, dict) else bits


def _width_tag(bits: int | dict[str, int], roles: bool = False) -> str:
    """The base width ("4"), or with `roles` the roles stored at another one ("_v8_o8", or "")."""
    if not isinstance(bits, dict):
        return "" if roles else str(bits)
    base = bits.get("attention", next(iter(bits.values())))
    return "".join(f"_{r}{w}" for r, w in bits.items() if w != base) if roles else str(base)


def load_model_weights(store: Any, cfg: HostModelConfig, ck: Any, bits: int | dict[str, int], model_dir: str,
                       progress: Callable[[int], None] | None = None, **options: Any) -> StoredWeights:
    """`store_model_weights` (with `options`) through the decode weights cache: a cache that
    matches is read (no shard is opened for these weights); otherwise the
    weights are stored from the checkpoint, tiled, and the cache written for the
    next start. The tiled repack happens here either way."""
    group = options.get("group_size") or choose_group_size(cfg)
    settings = cache_settings(cfg, _width_key(bits), group, options)
    name = f"decode_weights_int{_width_tag(bits)}_g{group}{_width_tag(bits, roles=True)}.bin"
    total = cfg.num_layers + 1

    def loaded(r: Any) -> StoredWeights | None:
        ok, path, why_not, text, data = r
        if why_not:
            print(f"zelmor: rebuilding the decode weights cache {path}: {why_not}", file=sys.stderr)
        if not ok:
            return None
        if progress:
            progress(total)
        return _unpack_host(text, data)

    first = store.load_weights_cache(model_dir, name, settings)
    if (w := loaded(first)) is not None:
        return w
    out: list[StoredWeights] = []
    started: list[bool] = []

    def probe() -> bool:  # another process may have built it while this one waited
        w = loaded(store.load_weights_cache(model_dir, name, settings))
        if w is not None:
            out.append(w)
        return w is not None

    def build(save: bool = True) -> None:
        started.append(True)
        w = store_model_weights(store, cfg, ck, bits, progress, **options)
        store.repack_to_tiled()
        if save:
            text, data = _pack_host(w)
            try:
                store.save_weights_cache(model_dir, name, settings, text, data)
            except RuntimeError as e:
                print(f"zelmor: decode weights cache not written: {e}", file=sys.stderr)
        out.append(w)

    import zelmor  # noqa: PLC0415  (imported where used, as numpy's users do)

    try:
        zelmor.build_cache_locked(model_dir, name, probe, build)
    except OSError as e:  # the lock could not be taken (a folder nobody may write): build without a cache
        if started:
            raise
        print(f"zelmor: decode weights are not cached ({e})", file=sys.stderr)
        build(save=False)
    return out[-1]
