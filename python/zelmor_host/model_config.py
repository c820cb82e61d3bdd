"""Reads a Hugging Face `config.json` into what the decode graph needs: one
attention kind and one MLP kind per layer, the routing settings, the rotary
settings and the shapes. Every family is mapped exactly or refused with
`UnsupportedModel`, whose message names what the graph cannot express."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, cast

from .load_errors import ModelLoadError

# Quantization group sizes the kernels take, largest first.
GROUP_SIZES = (128, 64, 32, 16, 8)

SUPPORTED_FAMILIES = ("qwen3_moe", "qwen2_moe", "qwen3_next", "deepseek_v2", "deepseek_v3", "mixtral", "gpt_oss",
                      "glm4_moe", "dots1", "qwen3_vl_moe", "minimax_m2", "ernie4_5_moe", "hunyuan_v1_moe", "olmoe",
                      "glm4_moe_lite", "glm4v_moe", "solar_open", "sarvam_mla", "kimi_k25", "qwen3_5_moe", "exaone_moe")
# Families of DeepSeek-V3's multi-head latent attention and noaux_tc routing.
_MLA_FAMILIES = ("deepseek_v2", "deepseek_v3", "glm4_moe_lite", "sarvam_mla", "kimi_k25")
# Wrappers named by their own model_type whatever their text model's: the family, the decoder's tensor
# prefix and the head's name as their checkpoints store them.
_WRAPPERS = {"kimi_k25": ("kimi_k25", "language_model.model", "language_model.lm_head.weight")}
# model_type of a text config inside a wrapper -> the family
_TEXT_TYPES = {"qwen3_vl_moe_text": "qwen3_vl_moe", "glm4v_moe_text": "glm4v_moe", "qwen3_5_moe_text": "qwen3_5_moe"}
# Gated DeltaNet linear attention beside gated full attention, norms multiplying by (1 + w).
_HYBRID_FAMILIES = ("qwen3_next", "qwen3_5_moe")
# Families transformers has that the decode graph cannot run exactly, and what it lacks.
REFUSED_FAMILIES = {
    "llama4": "no-rope layers with attention temperature tuning, chunked attention, L2 q/k norm and routing that "
              "scales the expert input",
    "llama4_text": "no-rope layers with attention temperature tuning, chunked attention, L2 q/k norm and routing "
                   "that scales the expert input",
    "phimoe": "LayerNorm (mean and bias) in place of RMSNorm and sparsemixer routing",
    "granitemoe": "its experts' fused input_linear/output_linear tensors (the engine reads per-expert or "
                  "gate_up_proj/down_proj experts)",
    "minimax": "lightning (linear) attention of MiniMax-Text-01",
    "qwen3_omni_moe": "loading the thinker's experts beside the talker's (the expert loader takes the first "
                      "decoder's experts by name, here the talker's) and reading thinker_config.text_config",
}

# scoring_func values of the decode graph's router
SCORING_SIGMOID, SCORING_SOFTMAX, SCORING_TOPK_SOFTMAX = 0, 1, 2


class UnsupportedModel(ModelLoadError):
    """A model directory, family or setting the host cannot run exactly."""


@dataclass
class RopeSpec:
    kind: str = "default"  # default | linear | yarn
    theta: float = 10000.0
    dim: int = 0  # rotated values per head (2 x half_dim)
    factor: float = 1.0
    original_max_position_embeddings: int = 0
    beta_fast: float = 32.0
    beta_slow: float = 1.0
    mscale: float | None = None
    mscale_all_dim: float | None = None
    attention_factor: float | None = None
    truncate: bool = True


@dataclass
class GqaSpec:
    num_heads: int
    num_kv_heads: int
    head_dim: int
    sm_scale: float
    qk_norm: bool = False
    gated: bool = False
    attention_bias: bool = False  # q/k/v/o projection biases
    sinks: bool = False
    qk_norm_whole: bool = False  # one q norm over all heads (and one k norm), not one per head
    qk_norm_after_rope: bool = False
    rope_interleaved: bool = False  # pairs (2i, 2i+1) rotate: the host reorders q/k rows into halves
    q_norm_name: str = "q_norm"
    k_norm_name: str = "k_norm"


@dataclass
class MlaSpec:
    num_heads: int
    kv_lora_rank: int
    q_lora_rank: int  # 0: direct query projection
    qk_nope_dim: int
    qk_rope_dim: int
    v_head_dim: int
    sm_scale: float


@dataclass
class LinearSpec:
    nk: int
    nv: int
    dk: int
    dv: int
    kernel_dim: int

    @property
    def hr(self) -> int:
        return self.nv // self.nk


@dataclass
class HostModelConfig:
    family: str
    hidden_size: int
    num_layers: int
    vocab_size: int
    eps: float
    max_position_embeddings: int
    tie_word_embeddings: bool
    norm_bias_one: bool  # norms multiply by (1 + w)
    attention: list[str]  # per layer: "gqa" | "mla" | "linear"
    sliding_window: list[int]  # per layer: window in tokens, 0 = full attention
    mlp: list[str]  # per layer: "dense" | "moe"
    intermediate_size: int  # dense MLP width
    num_experts: int
    topk: int
    moe_intermediate_size: int
    scoring_func: int
    norm_topk_prob: bool
    routed_scaling_factor: float
    n_group: int = 1
    topk_group: int = 1
    topk_method: str = "greedy"
    router_bias: bool = False  # gpt_oss router carries a bias
    e_score_correction: bool = False  # deepseek_v3 noaux_tc
    shared_intermediate_size: int = 0  # 0: no shared expert
    shared_gate: bool = False  # qwen2_moe / qwen3_next sigmoid gate on the shared expert
    gqa: GqaSpec | None = None
    mla: MlaSpec | None = None
    linear: LinearSpec | None = None
    rope: RopeSpec = field(default_factory=RopeSpec)
    eos_token_id: list[int] = field(default_factory=list)
    prefix: str = "model"  # tensor names of the decoder: {prefix}.layers.{i}..., {prefix}.embed_tokens
    lm_head: str = "lm_head.weight"  # the output projection's tensor
    expert_block: int = 0  # block size of the experts' source format (a GGUF file's 32), 0: none
    no_rope: list[int] = field(default_factory=list)  # GQA layers whose q and k are not rotated

    def moe_layer_index(self, layer: int) -> int:
        """0-based index of an MoE layer among the MoE layers."""
        return sum(1 for k in self.mlp[:layer] if k == "moe")


def _text_config(cfg: dict[str, Any]) -> dict[str, Any]:
    inner = cfg.get("text_config")
    return inner if isinstance(inner, dict) else cfg


# Layers a config may name: every per-layer list is built one by one.
MAX_LAYERS = 1 << 20


def _int(cfg: dict[str, Any], key: str, default: int | None = None, lo: int = 0, hi: int | None = None) -> int:
    """An integer in [lo, hi]; absent or null takes `default` (required when None)."""
    v = cfg.get(key)
    if v is None:
        if default is None:
            raise UnsupportedModel(f"config.json: missing {key}")
        return default
    if isinstance(v, bool) or not isinstance(v, int) or v < lo or (hi is not None and v > hi):
        want = "a non-negative integer" if lo == 0 else "a positive integer" if lo == 1 else f"an integer of {lo} or more"
        if hi is not None:
            want += f" of at most {hi}"
        raise UnsupportedModel(f"config.json: {key} must be {want}, got {v!r}")
    return v


def _num(value: Any, key: str, default: float | None, lo: float = 0.0, hi: float | None = None) -> float:
    """A finite number above `lo` (and at most `hi`); None takes `default`."""
    v = default if value is None else value
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or v <= lo \
            or (hi is not None and v > hi):
        want = f"a number above {lo:g}" + (f" and at most {hi:g}" if hi is not None else "")
        raise UnsupportedModel(f"config.json: {key} must be {want}, got {v!r}")
    return float(v)


def _moe_layers(top: dict[str, Any], family: str) -> set[int]:
    """The decoder layers holding an MoE block, as the engine's loader reads
    them (the one owner of that rule and of its range checks)."""
    import zelmor  # noqa: PLC0415  (parsing command-line flags imports no library)

    try:
        return set(cast(list[int], zelmor.model_config(json.dumps(top))["moe_layers"]))
    except ValueError as e:
        raise UnsupportedModel(f"{family}: config.json: {e}") from None


def _rope_keys(cfg: dict[str, Any], family: str) -> dict[str, Any]:
    """Every rotary key: the nested `rope_parameters` (transformers 5) over the
    older `rope_scaling`, over the top-level `rope_theta` and
    `partial_rotary_factor`."""
    params = cfg.get("rope_parameters")
    if isinstance(params, dict) and any(isinstance(v, dict) for v in params.values()):
        raise UnsupportedModel(f"{family}: per-layer-type rope_parameters are not supported")
    merged = {k: cfg[k] for k in ("rope_theta", "partial_rotary_factor") if cfg.get(k) is not None}
    merged.update(cfg.get("rope_scaling") or {})
    if isinstance(params, dict):
        merged.update(params)
    return merged


def _rope(cfg: dict[str, Any], dim: int, family: str) -> RopeSpec:
    """Rotary settings of `dim` rotated values per head."""
    merged = _rope_keys(cfg, family)
    theta = _num(merged.get("rope_theta"), "rope_theta", 10000.0)
    kind = merged.get("rope_type", merged.get("type", "default")) or "default"
    if kind == "deepseek_yarn":  # the older spelling of Sarvam's configs; transformers reads it as yarn
        kind = "yarn"
    if kind == "dynamic" and merged.get("alpha") is not None and family == "hunyuan_v1_moe":
        # NTK-alpha: a fixed larger base, independent of the sequence length.
        alpha = _num(merged["alpha"], "rope_scaling.alpha", None)
        if dim <= 2:
            raise UnsupportedModel(f"{family}: NTK-alpha rope needs more than 2 rotated values per head, got {dim}")
        return RopeSpec(kind="default", theta=theta * alpha ** (dim / (dim - 2)), dim=dim)
    spec = RopeSpec(kind=kind, theta=theta, dim=dim)
    if kind == "default":
        return spec
    if kind == "linear":
        spec.factor = _num(merged.get("factor"), "rope_scaling.factor", None)
        return spec
    if kind == "yarn":
        spec.original_max_position_embeddings = _int(
            {"original_max_position_embeddings": merged.get("original_max_position_embeddings")
             or cfg.get("max_position_embeddings")}, "original_max_position_embeddings", lo=1)
        factor = merged.get("factor")
        if factor is None:
            factor = _int(cfg, "max_position_embeddings", lo=1) / spec.original_max_position_embeddings
        spec.factor = _num(factor, "rope_scaling.factor", None)
        spec.beta_fast = _num(merged.get("beta_fast") or None, "rope_scaling.beta_fast", 32.0)
        spec.beta_slow = _num(merged.get("beta_slow") or None, "rope_scaling.beta_slow", 1.0)
        spec.mscale = merged.get("mscale")
        spec.mscale_all_dim = merged.get("mscale_all_dim")
        spec.attention_factor = merged.get("attention_factor")
        spec.truncate = bool(merged.get("truncate", True))
        return spec
    raise UnsupportedModel(f"{family}: rope scaling '{kind}' is not supported (supported: none, linear, yarn)")


def yarn_mscale(scale: float, mscale: float = 1.0) -> float:
    return 1.0 if scale <= 1 else 0.1 * mscale * math.log(scale) + 1.0


def _windows(cfg: dict[str, Any], family: str, n: int) -> tuple[list[int], list[Any] | None]:
    window = _int(cfg, "sliding_window", 0)
    types = cfg.get("layer_types")
    if isinstance(types, list):
        if len(types) != n:
            raise UnsupportedModel(f"{family}: layer_types has {len(types)} entries for {n} layers")
        return [window if t == "sliding_attention" else 0 for t in types], types
    if family == "gpt_oss":
        return [window if (i + 1) % 2 else 0 for i in range(n)], None
    if family == "mixtral":
        return [window] * n, None
    if cfg.get("use_sliding_window"):
        raise UnsupportedModel(f"{family}: use_sliding_window without layer_types is not supported")
    return [0] * n, None


def _eos(cfg: dict[str, Any]) -> list[int]:
    eos = cfg.get("eos_token_id")
    if eos is None:
        return []
    return [int(e) for e in (eos if isinstance(eos, list) else [eos])]


# Per GQA family: q/k head norms, router scoring, where MoE layers sit, the
# shared expert, and the names of its tensors.
@dataclass(frozen=True)
class _Traits:
    qk_norm: bool = False
    qk_norm_whole: bool = False
    qk_norm_after_rope: bool = False
    rope_interleaved: bool = False
    scoring: int = SCORING_SOFTMAX
    norm_topk: object = None  # True/False fixed; None: config's norm_topk_prob (default below)
    norm_topk_default: bool = True
    correction: bool = False  # e_score_correction_bias added to the scores that choose
    groups: bool = False  # n_group / topk_group limit (noaux_tc) and routed_scaling_factor
    first_dense: bool = False  # first_k_dense_replace decides the dense layers
    shared: str = ""  # "gated": shared_expert_intermediate_size; "count": n_shared_experts x moe width;
    #                   "ernie": moe_num_shared_experts x moe width; "dense": one of intermediate_size;
    #                   "exaone": num_shared_experts x moe width
    partial_default: float = 1.0
    prefix: str = "model"


_TRAITS = {
    "qwen3_moe": _Traits(qk_norm=True),
    "qwen2_moe": _Traits(norm_topk_default=False, shared="gated"),
    "qwen3_next": _Traits(qk_norm=True, shared="gated", partial_default=0.25),
    # qwen3_next's text model under a vision wrapper; its router always renormalises, and text positions
    # rotate alike on every mrope axis.
    "qwen3_5_moe": _Traits(qk_norm=True, shared="gated", partial_default=0.25, norm_topk=True,
                           prefix="model.language_model"),
    "mixtral": _Traits(norm_topk=True),
    "gpt_oss": _Traits(scoring=SCORING_TOPK_SOFTMAX, norm_topk=False),
    "glm4_moe": _Traits(scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True, shared="count",
                        partial_default=0.5),
    # Text positions rotate alike on every mrope axis: plain (partial) rope.
    "glm4v_moe": _Traits(scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True, shared="count",
                         partial_default=0.5, prefix="model.language_model"),
    # Llama attention (whole-head rope, no q/k norms) with glm4_moe's MoE on every layer.
    "solar_open": _Traits(scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True, shared="count"),
    "dots1": _Traits(qk_norm=True, scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True,
                     shared="count", norm_topk_default=False),
    "qwen3_vl_moe": _Traits(qk_norm=True, norm_topk=True, prefix="model.language_model"),
    "minimax_m2": _Traits(qk_norm=True, qk_norm_whole=True, scoring=SCORING_SIGMOID, correction=True,
                          norm_topk=True),
    "ernie4_5_moe": _Traits(rope_interleaved=True, correction=True, norm_topk=True, shared="ernie"),
    "hunyuan_v1_moe": _Traits(qk_norm=True, qk_norm_after_rope=True, norm_topk=True, shared="dense"),
    "olmoe": _Traits(qk_norm=True, qk_norm_whole=True, norm_topk_default=False),
    # DeepSeek-V3's routing with per-head q/k norms; MoE placement from mlp_layer_types, and with a
    # sliding window only the sliding layers rotate (the full-attention ones take no rope).
    "exaone_moe": _Traits(qk_norm=True, scoring=SCORING_SIGMOID, correction=True, groups=True, shared="exaone"),
}


def _refuse_settings(cfg: dict[str, Any], family: str) -> None:
    """Settings of a supported family that the graph has no form for."""
    if family == "olmoe" and cfg.get("clip_qkv") is not None:
        raise UnsupportedModel(f"{family}: clip_qkv (clamped q/k/v projections) is not supported")
    if family == "ernie4_5_moe" and cfg.get("use_bias"):
        raise UnsupportedModel(f"{family}: use_bias (MLP and LM-head biases) is not supported")
    if family == "exaone_moe" and cfg.get("sliding_window") is not None and not isinstance(cfg.get("layer_types"), list):
        raise UnsupportedModel(f"{family}: sliding_window without layer_types is not supported")
    if family == "hunyuan_v1_moe":
        for key in ("num_experts", "moe_topk"):
            if isinstance(cfg.get(key), list):
                raise UnsupportedModel(f"{family}: a per-layer {key} list is not supported")


def _family(top: dict[str, Any], cfg: dict[str, Any]) -> str:
    if top.get("model_type") in _WRAPPERS:
        return str(_WRAPPERS[top["model_type"]][0])
    family: Any = cfg.get("model_type") or top.get("model_type")
    family = _TEXT_TYPES.get(family, family)
    if family in REFUSED_FAMILIES:
        raise UnsupportedModel(f"{family}: not supported: the decode graph lacks {REFUSED_FAMILIES[family]}")
    if family not in SUPPORTED_FAMILIES:
        raise UnsupportedModel(
            f"unsupported model family {family!r} (supported: {', '.join(SUPPORTED_FAMILIES)})")
    return str(family)


def parse_model_config(cfg: dict[str, Any]) -> HostModelConfig:
    if not isinstance(cfg, dict):
        raise UnsupportedModel("config.json: not a JSON object")
    top = cfg
    cfg = _text_config(cfg)
    family = _family(top, cfg)
    act = cfg.get("hidden_act", "silu")
    if act not in ("silu", "swish") and family != "gpt_oss":
        raise UnsupportedModel(f"{family}: hidden_act '{act}' is not supported (only silu)")

    H = _int(cfg, "hidden_size", lo=1)
    n = _int(cfg, "num_hidden_layers", lo=1, hi=MAX_LAYERS)
    vocab = _int(cfg, "vocab_size", lo=1)
    nh = _int(cfg, "num_attention_heads", lo=1)
    nkv = _int(cfg, "num_key_value_heads", nh, lo=1)
    if nh % nkv:
        raise UnsupportedModel(f"config.json: num_attention_heads {nh} is not a multiple of num_key_value_heads {nkv}")
    eps = _num(cfg.get("rms_norm_eps"), "rms_norm_eps", 1e-6)
    tie = cfg.get("tie_word_embeddings", top.get("tie_word_embeddings", False))
    if family in _WRAPPERS:  # transformers ties the head by the wrapper's own flag
        tie = top.get("tie_word_embeddings", True)
    base: dict[str, Any] = dict(family=family, hidden_size=H, num_layers=n, vocab_size=vocab, eps=eps,
                max_position_embeddings=_int(cfg, "max_position_embeddings", 4096, lo=1),
                tie_word_embeddings=bool(tie), norm_bias_one=family in _HYBRID_FAMILIES,
                eos_token_id=_eos(cfg if cfg.get("eos_token_id") is not None else top),
                intermediate_size=_int(cfg, "intermediate_size", 0))
    windows, types = _windows(cfg, family, n)

    if family in _WRAPPERS:
        base.update(prefix=_WRAPPERS[family][1], lm_head=_WRAPPERS[family][2])
    if family in _MLA_FAMILIES:
        return _deepseek(cfg, family, base, n, nh, windows, top)
    t = _TRAITS[family]

    _refuse_settings(cfg, family)
    head_dim = _int(cfg, "head_dim", 0) or H // nh
    if head_dim < 1:
        raise UnsupportedModel(f"config.json: head_dim must be a positive integer, got {head_dim}")
    keys = _rope_keys(cfg, family)
    if "partial_rotary_factor" not in keys and cfg.get("rotary_dim"):  # MiniMax-M2's older spelling
        keys["partial_rotary_factor"] = _int(cfg, "rotary_dim", lo=1, hi=head_dim) / head_dim
    partial = _num(keys.get("partial_rotary_factor"), "partial_rotary_factor", t.partial_default, hi=1.0)
    rope = _rope(cfg, int(head_dim * partial), family)
    if rope.dim % 2:
        raise UnsupportedModel(f"{family}: rotary dimension {rope.dim} is odd")
    qk_norm = bool(cfg.get("use_qk_norm", False)) if family == "glm4_moe" else t.qk_norm
    gqa = GqaSpec(num_heads=nh, num_kv_heads=nkv, head_dim=head_dim, sm_scale=head_dim ** -0.5,
                  qk_norm=qk_norm, gated=family in _HYBRID_FAMILIES,
                  attention_bias=bool(cfg.get("attention_bias") or (family == "qwen2_moe" and cfg.get("qkv_bias", True))),
                  sinks=family == "gpt_oss", qk_norm_whole=t.qk_norm_whole, qk_norm_after_rope=t.qk_norm_after_rope,
                  rope_interleaved=t.rope_interleaved)
    if family == "hunyuan_v1_moe":
        gqa.q_norm_name, gqa.k_norm_name = "query_layernorm", "key_layernorm"

    attention = ["gqa"] * n
    linear = None
    if family in _HYBRID_FAMILIES:
        if types is None:
            interval = _int(cfg, "full_attention_interval", 4, lo=1)
            types = ["linear_attention" if (i + 1) % interval else "full_attention" for i in range(n)]
        attention = ["linear" if t == "linear_attention" else "gqa" for t in types]
        linear = LinearSpec(nk=_int(cfg, "linear_num_key_heads", lo=1), nv=_int(cfg, "linear_num_value_heads", lo=1),
                            dk=_int(cfg, "linear_key_head_dim", lo=1), dv=_int(cfg, "linear_value_head_dim", lo=1),
                            kernel_dim=_int(cfg, "linear_conv_kernel_dim", lo=1))
        if linear.nk == 0 or linear.nv % linear.nk:
            raise UnsupportedModel(f"{family}: linear_num_value_heads must be a multiple of linear_num_key_heads")

    # EXAONE's global NoPE: with a sliding window, its full-attention layers are not rotated.
    # (types is a list there: _refuse_settings refused a sliding window without layer_types)
    no_rope = [i for i, t in enumerate(cast(list[Any], types)) if t != "sliding_attention"] \
        if family == "exaone_moe" and cfg.get("sliding_window") is not None else []

    if family == "exaone_moe":
        first = _int(cfg, "first_k_dense_replace", 1, lo=0)
        types_mlp = _mlp_layer_types(cfg, family, n)
        if types_mlp is not None and "sparse" in types_mlp[:first]:
            # transformers lets the list win; the expert loader keeps those layers dense
            raise UnsupportedModel(f"{family}: mlp_layer_types marks layer {types_mlp.index('sparse')} sparse below "
                                   f"first_k_dense_replace={first}")
    # Where MoE layers sit is the loader's rule; the decode graph has no form
    # for the interleaved layouts of the Qwen families.
    if not t.first_dense and family not in ("ernie4_5_moe", "exaone_moe"):
        step = _int(cfg, "decoder_sparse_step", 1, lo=1)
        if step > 1:
            raise UnsupportedModel(f"{family}: decoder_sparse_step={step} (interleaved MoE) is not supported")
    num_experts = _int(cfg, next((k for k in ("n_routed_experts", "num_experts", "num_local_experts", "moe_num_experts")
                                  if cfg.get(k) is not None), "num_experts"), lo=1)
    topk = _int(cfg, next((k for k in ("experts_per_token", "num_experts_per_tok", "moe_k", "moe_topk")
                           if cfg.get(k) is not None), "num_experts_per_tok"), lo=1)
    moe_i = _int(cfg, "moe_intermediate_size" if cfg.get("moe_intermediate_size") is not None else "intermediate_size",
                 lo=1)
    shared_i = 0
    if t.shared == "gated":
        shared_i = _int(cfg, "shared_expert_intermediate_size", 0)
    elif t.shared == "count":
        shared_i = _int(cfg, "n_shared_experts", 0) * moe_i
    elif t.shared == "ernie":
        shared_i = _int(cfg, "moe_num_shared_experts", 0) * moe_i
    elif t.shared == "dense":
        shared_i = _int(cfg, "intermediate_size", 0)
    elif t.shared == "exaone":
        shared_i = _int(cfg, "num_shared_experts", 0) * moe_i
    moe_layers = _moe_layers(top, family)
    mlp = ["moe" if i in moe_layers else "dense" for i in range(n)]

    norm = bool(t.norm_topk) if t.norm_topk is not None else bool(cfg.get("norm_topk_prob", t.norm_topk_default))
    group: dict[str, Any] = {"e_score_correction": t.correction}
    if t.groups:
        # 0 or null: no grouping, as the loader reads them.
        n_group, topk_group = max(_int(cfg, "n_group", 1), 1), max(_int(cfg, "topk_group", 1), 1)
        if num_experts % n_group or topk_group > n_group:
            raise UnsupportedModel(f"{family}: n_group {n_group} / topk_group {topk_group} do not split "
                                   f"{num_experts} experts")
        group.update(n_group=n_group, topk_group=topk_group, topk_method="noaux_tc",
                     routed_scaling_factor=_num(cfg.get("routed_scaling_factor"), "routed_scaling_factor", 1.0))
    return HostModelConfig(**base, attention=attention, sliding_window=windows, mlp=mlp, num_experts=num_experts,
                           topk=topk, moe_intermediate_size=moe_i, scoring_func=t.scoring, norm_topk_prob=norm,
                           **{"routed_scaling_factor": 1.0, **group}, router_bias=family == "gpt_oss",
                           shared_intermediate_size=shared_i, shared_gate=t.shared == "gated" and shared_i > 0,
                           gqa=gqa, linear=linear, rope=rope, prefix=t.prefix, no_rope=no_rope)


def _mlp_layer_types(cfg: dict[str, Any], family: str, n: int) -> list[str] | None:
    """`mlp_layer_types` ("dense" / "sparse" per layer), or None when absent."""
    types = cfg.get("mlp_layer_types")
    if types is not None and (not isinstance(types, list) or len(types) != n
                              or not all(t in ("dense", "sparse") for t in types)):
        raise UnsupportedModel(f"{family}: mlp_layer_types must list \"dense\" or \"sparse\" for each of {n} layers")
    return types


def _deepseek(cfg: dict[str, Any], family: str, base: dict[str, Any], n: int, nh: int, windows: list[int],
              top: dict[str, Any]) -> HostModelConfig:
    if any(windows):
        raise UnsupportedModel(f"{family}: sliding_window is not supported with multi-head latent attention")
    v3 = family != "deepseek_v2"
    if v3 and cfg.get("rope_interleave", True) is False:
        raise UnsupportedModel(f"{family}: rope_interleave=false is not supported (rotary keys are de-interleaved)")
    if cfg.get("attention_bias"):
        raise UnsupportedModel(f"{family}: attention_bias is not supported with multi-head latent attention")
    qk_rope = _int(cfg, "qk_rope_head_dim")
    qk_nope = _int(cfg, "qk_nope_head_dim")
    if float(_rope_keys(cfg, family).get("partial_rotary_factor", 1.0)) != 1.0:
        raise UnsupportedModel(f"{family}: partial_rotary_factor (a partly rotated rope key) is not supported "
                               "with multi-head latent attention")
    rope = _rope(cfg, qk_rope, family)
    sm = (qk_nope + qk_rope) ** -0.5
    if rope.kind != "default" and rope.mscale_all_dim:
        m = yarn_mscale(rope.factor, rope.mscale_all_dim)
        sm = sm * m * m
    mla = MlaSpec(num_heads=nh, kv_lora_rank=_int(cfg, "kv_lora_rank", lo=1), q_lora_rank=_int(cfg, "q_lora_rank", 0),
                  qk_nope_dim=qk_nope, qk_rope_dim=qk_rope, v_head_dim=_int(cfg, "v_head_dim", lo=1), sm_scale=sm)
    if mla.qk_rope_dim % 2 or mla.qk_rope_dim > 256:
        raise UnsupportedModel(f"{family}: qk_rope_head_dim {qk_rope} must be even and at most 256")
    if mla.kv_lora_rank % 8:
        raise UnsupportedModel(f"{family}: kv_lora_rank {mla.kv_lora_rank} must be a multiple of 8")
    num_experts = _int(cfg, "n_routed_experts", lo=1)
    if v3:
        method = cfg.get("topk_method", "noaux_tc")
        if method != "noaux_tc":
            raise UnsupportedModel(f"{family}: topk_method '{method}' is not supported (only noaux_tc)")
        scoring, norm, corr = SCORING_SIGMOID, bool(cfg.get("norm_topk_prob", True)), True
    else:
        method = cfg.get("topk_method", "greedy")
        if method not in ("greedy", "group_limited_greedy"):
            raise UnsupportedModel(f"{family}: topk_method '{method}' is not supported")
        # The reference router never renormalises the top-k weights of this family.
        scoring, norm, corr = SCORING_SOFTMAX, False, False
    # 0 or null: no grouping, as the loader reads them; a negative count is refused there.
    n_group = 1 if method == "greedy" else max(_int(cfg, "n_group", 1), 1)
    topk_group = 1 if method == "greedy" else max(_int(cfg, "topk_group", n_group), 1)
    if num_experts % n_group:
        raise UnsupportedModel(f"{family}: n_routed_experts {num_experts} is not a multiple of n_group {n_group}")
    if topk_group > n_group:
        raise UnsupportedModel(f"{family}: topk_group {topk_group} exceeds n_group {n_group}")
    moe_i = _int(cfg, "moe_intermediate_size", lo=1)
    shared = _int(cfg, "n_shared_experts", 0) * moe_i
    topk = _int(cfg, "num_experts_per_tok", lo=1)
    moe_layers = _moe_layers(top, family)
    return HostModelConfig(**base, attention=["mla"] * n, sliding_window=windows,
                           mlp=["moe" if i in moe_layers else "dense" for i in range(n)], num_experts=num_experts,
                           topk=topk, moe_intermediate_size=moe_i,
                           scoring_func=scoring, norm_topk_prob=norm,
                           routed_scaling_factor=_num(cfg.get("routed_scaling_factor"), "routed_scaling_factor", 1.0),
                           n_group=n_group, topk_group=topk_group, topk_method=method, e_score_correction=corr,
                           shared_intermediate_size=shared, mla=mla, rope=rope)


def load_model_config(model_dir: str) -> HostModelConfig:
    """`config.json` of a model directory; UnsupportedModel names what is wrong."""
    path = os.path.join(model_dir, "config.json")
    if not os.path.isdir(model_dir):
        raise UnsupportedModel(f"not a model directory: {model_dir}")
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except FileNotFoundError:
        raise UnsupportedModel(f"not a model directory (no config.json): {model_dir}") from None
    except (OSError, ValueError) as e:
        raise UnsupportedModel(f"cannot read {path}: {e}") from None
    return parse_model_config(cfg)
