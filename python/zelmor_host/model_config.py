"""Reads a Hugging Face `config.json` into what the decode graph needs: one
attention kind and one MLP kind per layer, the routing settings, the rotary
settings and the shapes. Every family is mapped exactly or refused with
`UnsupportedModel`, whose message names what the graph cannot express."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field
from typing import Any

from .load_errors import ModelLoadError

# Quantization group sizes the kernels take, largest first.
GROUP_SIZES = (128, 64, 32, 16, 8)

SUPPORTED_FAMILIES = ("qwen3_moe", "qwen2_moe", "qwen3_next", "deepseek_v2", "deepseek_v3", "mixtral", "gpt_oss",
                      "glm4_moe", "dots1", "qwen3_vl_moe", "minimax_m2", "ernie4_5_moe", "hunyuan_v1_moe", "olmoe")
# model_type of a text config inside a wrapper -> the family
_TEXT_TYPES = {"qwen3_vl_moe_text": "qwen3_vl_moe"}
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
    expert_block: int = 0  # block size of the experts' source format (a GGUF file's 32), 0: none

    def moe_layer_index(self, layer: int) -> int:
        """0-based index of an MoE layer among the MoE layers."""
        return sum(1 for k in self.mlp[:layer] if k == "moe")


def _text_config(cfg: dict[str, Any]) -> dict[str, Any]:
    inner = cfg.get("text_config")
    return inner if isinstance(inner, dict) else cfg


def _int(cfg: dict[str, Any], key: str, default: int | None = None) -> int:
    v = cfg.get(key, default)
    if v is None and default is None:
        raise UnsupportedModel(f"config.json: missing {key}")
    if isinstance(v, bool) or not isinstance(v, int) or v < 0:
        raise UnsupportedModel(f"config.json: {key} must be a non-negative integer, got {v!r}")
    return v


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
    theta = merged.get("rope_theta", 10000.0)
    kind = merged.get("rope_type", merged.get("type", "default")) or "default"
    if kind == "dynamic" and merged.get("alpha") and family == "hunyuan_v1_moe":
        # NTK-alpha: a fixed larger base, independent of the sequence length.
        alpha = float(merged["alpha"])
        return RopeSpec(kind="default", theta=float(theta) * alpha ** (dim / (dim - 2)), dim=dim)
    spec = RopeSpec(kind=kind, theta=float(theta), dim=dim)
    if kind == "default":
        return spec
    if kind == "linear":
        spec.factor = float(merged["factor"])
        return spec
    if kind == "yarn":
        factor = merged.get("factor")
        spec.original_max_position_embeddings = int(
            merged.get("original_max_position_embeddings") or cfg.get("max_position_embeddings", 0))
        if factor is None:
            factor = cfg["max_position_embeddings"] / spec.original_max_position_embeddings
        spec.factor = float(factor)
        spec.beta_fast = float(merged.get("beta_fast") or 32)
        spec.beta_slow = float(merged.get("beta_slow") or 1)
        spec.mscale = merged.get("mscale")
        spec.mscale_all_dim = merged.get("mscale_all_dim")
        spec.attention_factor = merged.get("attention_factor")
        spec.truncate = bool(merged.get("truncate", True))
        return spec
    raise UnsupportedModel(f"{family}: rope scaling '{kind}' is not supported (supported: none, linear, yarn)")


def yarn_mscale(scale: float, mscale: float = 1.0) -> float:
    return 1.0 if scale <= 1 else 0.1 * mscale * math.log(scale) + 1.0


def _windows(cfg: dict[str, Any], family: str, n: int) -> tuple[list[int], list[Any] | None]:
    window = cfg.get("sliding_window") or 0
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
    #                   "ernie": moe_num_shared_experts x moe width; "dense": one of intermediate_size
    partial_default: float = 1.0
    prefix: str = "model"


_TRAITS = {
    "qwen3_moe": _Traits(qk_norm=True),
    "qwen2_moe": _Traits(norm_topk_default=False, shared="gated"),
    "qwen3_next": _Traits(qk_norm=True, shared="gated", partial_default=0.25),
    "mixtral": _Traits(norm_topk=True),
    "gpt_oss": _Traits(scoring=SCORING_TOPK_SOFTMAX, norm_topk=False),
    "glm4_moe": _Traits(scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True, shared="count",
                        partial_default=0.5),
    "dots1": _Traits(qk_norm=True, scoring=SCORING_SIGMOID, correction=True, groups=True, first_dense=True,
                     shared="count", norm_topk_default=False),
    "qwen3_vl_moe": _Traits(qk_norm=True, norm_topk=True, prefix="model.language_model"),
    "minimax_m2": _Traits(qk_norm=True, qk_norm_whole=True, scoring=SCORING_SIGMOID, correction=True,
                          norm_topk=True),
    "ernie4_5_moe": _Traits(rope_interleaved=True, correction=True, norm_topk=True, shared="ernie"),
    "hunyuan_v1_moe": _Traits(qk_norm=True, qk_norm_after_rope=True, norm_topk=True, shared="dense"),
    "olmoe": _Traits(qk_norm=True, qk_norm_whole=True, norm_topk_default=False),
}


def _refuse_settings(cfg: dict[str, Any], family: str) -> None:
    """Settings of a supported family that the graph has no form for."""
    if family == "olmoe" and cfg.get("clip_qkv") is not None:
        raise UnsupportedModel(f"{family}: clip_qkv (clamped q/k/v projections) is not supported")
    if family == "ernie4_5_moe" and cfg.get("use_bias"):
        raise UnsupportedModel(f"{family}: use_bias (MLP and LM-head biases) is not supported")
    if family == "hunyuan_v1_moe":
        for key in ("num_experts", "moe_topk"):
            if isinstance(cfg.get(key), list):
                raise UnsupportedModel(f"{family}: a per-layer {key} list is not supported")


def _family(top: dict[str, Any], cfg: dict[str, Any]) -> str:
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

    H = _int(cfg, "hidden_size")
    n = _int(cfg, "num_hidden_layers")
    vocab = _int(cfg, "vocab_size")
    nh = _int(cfg, "num_attention_heads")
    nkv = _int(cfg, "num_key_value_heads", nh)
    eps = float(cfg.get("rms_norm_eps", 1e-6))
    tie = cfg.get("tie_word_embeddings", top.get("tie_word_embeddings", False))
    base: dict[str, Any] = dict(family=family, hidden_size=H, num_layers=n, vocab_size=vocab, eps=eps,
                max_position_embeddings=_int(cfg, "max_position_embeddings", 4096),
                tie_word_embeddings=bool(tie), norm_bias_one=family == "qwen3_next",
                eos_token_id=_eos(cfg if cfg.get("eos_token_id") is not None else top),
                intermediate_size=int(cfg.get("intermediate_size") or 0))
    windows, types = _windows(cfg, family, n)

    if family in ("deepseek_v2", "deepseek_v3"):
        return _deepseek(cfg, family, base, n, nh, windows)
    t = _TRAITS[family]

    _refuse_settings(cfg, family)
    head_dim = cfg.get("head_dim") or H // nh
    keys = _rope_keys(cfg, family)
    if "partial_rotary_factor" not in keys and cfg.get("rotary_dim"):  # MiniMax-M2's older spelling
        keys["partial_rotary_factor"] = cfg["rotary_dim"] / head_dim
    partial = float(keys.get("partial_rotary_factor", t.partial_default))
    rope = _rope(cfg, int(head_dim * partial), family)
    if rope.dim % 2:
        raise UnsupportedModel(f"{family}: rotary dimension {rope.dim} is odd")
    qk_norm = bool(cfg.get("use_qk_norm", False)) if family == "glm4_moe" else t.qk_norm
    gqa = GqaSpec(num_heads=nh, num_kv_heads=nkv, head_dim=head_dim, sm_scale=head_dim ** -0.5,
                  qk_norm=qk_norm, gated=family == "qwen3_next",
                  attention_bias=bool(cfg.get("attention_bias") or (family == "qwen2_moe" and cfg.get("qkv_bias", True))),
                  sinks=family == "gpt_oss", qk_norm_whole=t.qk_norm_whole, qk_norm_after_rope=t.qk_norm_after_rope,
                  rope_interleaved=t.rope_interleaved)
    if family == "hunyuan_v1_moe":
        gqa.q_norm_name, gqa.k_norm_name = "query_layernorm", "key_layernorm"

    attention = ["gqa"] * n
    linear = None
    if family == "qwen3_next":
        if types is None:
            interval = _int(cfg, "full_attention_interval", 4)
            types = ["linear_attention" if (i + 1) % interval else "full_attention" for i in range(n)]
        attention = ["linear" if t == "linear_attention" else "gqa" for t in types]
        linear = LinearSpec(nk=_int(cfg, "linear_num_key_heads"), nv=_int(cfg, "linear_num_value_heads"),
                            dk=_int(cfg, "linear_key_head_dim"), dv=_int(cfg, "linear_value_head_dim"),
                            kernel_dim=_int(cfg, "linear_conv_kernel_dim"))
        if linear.nk == 0 or linear.nv % linear.nk:
            raise UnsupportedModel(f"{family}: linear_num_value_heads must be a multiple of linear_num_key_heads")

    # MoE placement: leading dense layers, or every layer unless
    # decoder_sparse_step / mlp_only_layers say otherwise.
    if t.first_dense:
        first = _int(cfg, "first_k_dense_replace", 0)
        mlp = ["dense" if i < first else "moe" for i in range(n)]
    elif family == "ernie4_5_moe":
        start, every = _int(cfg, "moe_layer_start_index", 1), max(_int(cfg, "moe_layer_interval", 1), 1)
        end = cfg.get("moe_layer_end_index")
        end = n - 1 if not isinstance(end, int) or end < 0 else end
        mlp = ["moe" if (i + 1) % every == 0 and start <= i <= end else "dense" for i in range(n)]
    else:
        step = _int(cfg, "decoder_sparse_step", 1)
        if step > 1:
            raise UnsupportedModel(f"{family}: decoder_sparse_step={step} (interleaved MoE) is not supported")
        only = set(cfg.get("mlp_only_layers") or [])
        mlp = ["dense" if i in only else "moe" for i in range(n)]
    num_experts = _int(cfg, next((k for k in ("n_routed_experts", "num_experts", "num_local_experts", "moe_num_experts")
                                  if cfg.get(k) is not None), "num_experts"))
    topk = _int(cfg, next((k for k in ("experts_per_token", "num_experts_per_tok", "moe_k", "moe_topk")
                           if cfg.get(k) is not None), "num_experts_per_tok"))
    moe_i = int(cfg.get("moe_intermediate_size") or cfg.get("intermediate_size") or 0)
    shared_i = 0
    if t.shared == "gated":
        shared_i = int(cfg.get("shared_expert_intermediate_size") or 0)
    elif t.shared == "count":
        shared_i = int(cfg.get("n_shared_experts") or 0) * moe_i
    elif t.shared == "ernie":
        shared_i = int(cfg.get("moe_num_shared_experts") or 0) * moe_i
    elif t.shared == "dense":
        shared_i = int(cfg.get("intermediate_size") or 0)

    norm = bool(t.norm_topk) if t.norm_topk is not None else bool(cfg.get("norm_topk_prob", t.norm_topk_default))
    group: dict[str, Any] = {"e_score_correction": t.correction}
    if t.groups:
        n_group, topk_group = int(cfg.get("n_group") or 1), int(cfg.get("topk_group") or 1)
        if n_group < 1 or num_experts % n_group or not 1 <= topk_group <= n_group:
            raise UnsupportedModel(f"{family}: n_group {n_group} / topk_group {topk_group} do not split "
                                   f"{num_experts} experts")
        group.update(n_group=n_group, topk_group=topk_group, topk_method="noaux_tc",
                     routed_scaling_factor=float(cfg.get("routed_scaling_factor") or 1.0))
    return HostModelConfig(**base, attention=attention, sliding_window=windows, mlp=mlp, num_experts=num_experts,
                           topk=topk, moe_intermediate_size=moe_i, scoring_func=t.scoring, norm_topk_prob=norm,
                           **{"routed_scaling_factor": 1.0, **group}, router_bias=family == "gpt_oss",
                           shared_intermediate_size=shared_i, shared_gate=t.shared == "gated" and shared_i > 0,
                           gqa=gqa, linear=linear, rope=rope, prefix=t.prefix)


def _deepseek(cfg: dict[str, Any], family: str, base: dict[str, Any], n: int, nh: int,
              windows: list[int]) -> HostModelConfig:
    if any(windows):
        raise UnsupportedModel(f"{family}: sliding_window is not supported with multi-head latent attention")
    if family == "deepseek_v3" and cfg.get("rope_interleave", True) is False:
        raise UnsupportedModel(f"{family}: rope_interleave=false is not supported (rotary keys are de-interleaved)")
    if cfg.get("attention_bias"):
        raise UnsupportedModel(f"{family}: attention_bias is not supported with multi-head latent attention")
    qk_rope = _int(cfg, "qk_rope_head_dim")
    qk_nope = _int(cfg, "qk_nope_head_dim")
    rope = _rope(cfg, qk_rope, family)
    sm = (qk_nope + qk_rope) ** -0.5
    if rope.kind != "default" and rope.mscale_all_dim:
        m = yarn_mscale(rope.factor, rope.mscale_all_dim)
        sm = sm * m * m
    mla = MlaSpec(num_heads=nh, kv_lora_rank=_int(cfg, "kv_lora_rank"), q_lora_rank=int(cfg.get("q_lora_rank") or 0),
                  qk_nope_dim=qk_nope, qk_rope_dim=qk_rope, v_head_dim=_int(cfg, "v_head_dim"), sm_scale=sm)
    if mla.qk_rope_dim % 2 or mla.qk_rope_dim > 256:
        raise UnsupportedModel(f"{family}: qk_rope_head_dim {qk_rope} must be even and at most 256")
    if mla.kv_lora_rank % 8:
        raise UnsupportedModel(f"{family}: kv_lora_rank {mla.kv_lora_rank} must be a multiple of 8")
    first = _int(cfg, "first_k_dense_replace", 0)
    num_experts = _int(cfg, "n_routed_experts")
    if family == "deepseek_v3":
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
    n_group = 1 if method == "greedy" else int(cfg.get("n_group") or 1)
    topk_group = 1 if method == "greedy" else int(cfg.get("topk_group") or n_group)
    if num_experts % n_group:
        raise UnsupportedModel(f"{family}: n_routed_experts {num_experts} is not a multiple of n_group {n_group}")
    shared = int(cfg.get("n_shared_experts") or 0) * _int(cfg, "moe_intermediate_size")
    return HostModelConfig(**base, attention=["mla"] * n, sliding_window=windows,
                           mlp=["dense" if i < first else "moe" for i in range(n)], num_experts=num_experts,
                           topk=_int(cfg, "num_experts_per_tok"), moe_intermediate_size=_int(cfg, "moe_intermediate_size"),
                           scoring_func=scoring, norm_topk_prob=norm,
                           routed_scaling_factor=float(cfg.get("routed_scaling_factor", 1.0)),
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
