"""Reads a Hugging Face `config.json` into what the decode graph needs: one
attention kind and one MLP kind per layer, the routing settings, the rotary
settings and the shapes. Every family is mapped exactly or refused with
`UnsupportedModel`, whose message names what the graph cannot express."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass, field

SUPPORTED_FAMILIES = ("qwen3_moe", "qwen2_moe", "qwen3_next", "deepseek_v2", "deepseek_v3", "mixtral", "gpt_oss")

# scoring_func values of the decode graph's router
SCORING_SIGMOID, SCORING_SOFTMAX, SCORING_TOPK_SOFTMAX = 0, 1, 2


class UnsupportedModel(ValueError):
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
    def hr(self):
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
    attention: list  # per layer: "gqa" | "mla" | "linear"
    sliding_window: list  # per layer: window in tokens, 0 = full attention
    mlp: list  # per layer: "dense" | "moe"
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
    eos_token_id: list = field(default_factory=list)

    def moe_layer_index(self, layer):
        """0-based index of an MoE layer among the MoE layers."""
        return sum(1 for k in self.mlp[:layer] if k == "moe")


def _text_config(cfg):
    inner = cfg.get("text_config")
    return inner if isinstance(inner, dict) else cfg


def _int(cfg, key, default=None):
    v = cfg.get(key, default)
    if v is None and default is None:
        raise UnsupportedModel(f"config.json: missing {key}")
    if isinstance(v, bool) or not isinstance(v, int) or v < 0:
        raise UnsupportedModel(f"config.json: {key} must be a non-negative integer, got {v!r}")
    return v


def _rope(cfg, dim, family):
    """Rotary settings from either the nested `rope_parameters` or the older
    `rope_theta` + `rope_scaling` keys."""
    params = cfg.get("rope_parameters")
    if isinstance(params, dict) and any(isinstance(v, dict) for v in params.values()):
        raise UnsupportedModel(f"{family}: per-layer-type rope_parameters are not supported")
    merged = dict(cfg.get("rope_scaling") or {})
    if isinstance(params, dict):
        merged.update(params)
    theta = merged.get("rope_theta", cfg.get("rope_theta", 10000.0))
    kind = merged.get("rope_type", merged.get("type", "default")) or "default"
    spec = RopeSpec(kind=kind, theta=float(theta), dim=dim)
    if kind == "default":
        return spec
    if kind == "linear":
        spec.factor = float(merged["factor"])
        return spec
    if kind == "yarn":
        spec.factor = merged.get("factor")
        spec.original_max_position_embeddings = int(
            merged.get("original_max_position_embeddings") or cfg.get("max_position_embeddings", 0))
        if spec.factor is None:
            spec.factor = cfg["max_position_embeddings"] / spec.original_max_position_embeddings
        spec.factor = float(spec.factor)
        spec.beta_fast = float(merged.get("beta_fast") or 32)
        spec.beta_slow = float(merged.get("beta_slow") or 1)
        spec.mscale = merged.get("mscale")
        spec.mscale_all_dim = merged.get("mscale_all_dim")
        spec.attention_factor = merged.get("attention_factor")
        spec.truncate = bool(merged.get("truncate", True))
        return spec
    raise UnsupportedModel(f"{family}: rope scaling '{kind}' is not supported (supported: none, linear, yarn)")


def yarn_mscale(scale, mscale=1.0):
    return 1.0 if scale <= 1 else 0.1 * mscale * math.log(scale) + 1.0


def _windows(cfg, family, n):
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


def _eos(cfg):
    eos = cfg.get("eos_token_id")
    if eos is None:
        return []
    return [int(e) for e in (eos if isinstance(eos, list) else [eos])]


def parse_model_config(cfg: dict) -> HostModelConfig:
    if not isinstance(cfg, dict):
        raise UnsupportedModel("config.json: not a JSON object")
    top = cfg
    cfg = _text_config(cfg)
    family = cfg.get("model_type") or top.get("model_type")
    if family not in SUPPORTED_FAMILIES:
        raise UnsupportedModel(
            f"unsupported model family {family!r} (supported: {', '.join(SUPPORTED_FAMILIES)})")
    act = cfg.get("hidden_act", "silu")
    if act not in ("silu", "swish") and family != "gpt_oss":
        raise UnsupportedModel(f"{family}: hidden_act '{act}' is not supported (only silu)")

    H = _int(cfg, "hidden_size")
    n = _int(cfg, "num_hidden_layers")
    vocab = _int(cfg, "vocab_size")
    nh = _int(cfg, "num_attention_heads")
    nkv = _int(cfg, "num_key_value_heads", nh)
    eps = float(cfg.get("rms_norm_eps", 1e-6))
    base = dict(family=family, hidden_size=H, num_layers=n, vocab_size=vocab, eps=eps,
                max_position_embeddings=_int(cfg, "max_position_embeddings", 4096),
                tie_word_embeddings=bool(cfg.get("tie_word_embeddings", False)),
                norm_bias_one=family == "qwen3_next", eos_token_id=_eos(cfg),
                intermediate_size=int(cfg.get("intermediate_size") or 0))
    windows, types = _windows(cfg, family, n)

    if family in ("deepseek_v2", "deepseek_v3"):
        return _deepseek(cfg, family, base, n, nh, windows)

    head_dim = cfg.get("head_dim") or H // nh
    partial = float(cfg.get("partial_rotary_factor", 0.25 if family == "qwen3_next" else 1.0))
    rope = _rope(cfg, int(head_dim * partial), family)
    if rope.dim % 2:
        raise UnsupportedModel(f"{family}: rotary dimension {rope.dim} is odd")
    gqa = GqaSpec(num_heads=nh, num_kv_heads=nkv, head_dim=head_dim, sm_scale=head_dim ** -0.5,
                  qk_norm=family in ("qwen3_moe", "qwen3_next"), gated=family == "qwen3_next",
                  attention_bias=bool(cfg.get("attention_bias") or (family == "qwen2_moe" and cfg.get("qkv_bias", True))),
                  sinks=family == "gpt_oss")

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

    # MoE placement: every layer unless decoder_sparse_step / mlp_only_layers say otherwise.
    step = _int(cfg, "decoder_sparse_step", 1)
    if step > 1:
        raise UnsupportedModel(f"{family}: decoder_sparse_step={step} (interleaved MoE) is not supported")
    only = set(cfg.get("mlp_only_layers") or [])
    mlp = ["dense" if i in only else "moe" for i in range(n)]
    num_experts = _int(cfg, next((k for k in ("n_routed_experts", "num_experts", "num_local_experts") if k in cfg),
                                 "num_experts"))
    topk = _int(cfg, "experts_per_token" if "experts_per_token" in cfg else "num_experts_per_tok")
    moe_i = cfg.get("moe_intermediate_size") or cfg.get("intermediate_size")
    shared_i = int(cfg.get("shared_expert_intermediate_size") or 0) if family in ("qwen2_moe", "qwen3_next") else 0

    if family == "gpt_oss":
        scoring, norm = SCORING_TOPK_SOFTMAX, False
    elif family == "mixtral":
        scoring, norm = SCORING_SOFTMAX, True  # softmax, top-k, renormalise
    else:
        scoring, norm = SCORING_SOFTMAX, bool(cfg.get("norm_topk_prob", family != "qwen2_moe"))
    return HostModelConfig(**base, attention=attention, sliding_window=windows, mlp=mlp, num_experts=num_experts,
                           topk=topk, moe_intermediate_size=int(moe_i), scoring_func=scoring, norm_topk_prob=norm,
                           routed_scaling_factor=1.0, router_bias=family == "gpt_oss",
                           shared_intermediate_size=shared_i, shared_gate=shared_i > 0,
                           gqa=gqa, linear=linear, rope=rope)


def _deepseek(cfg, family, base, n, nh, windows):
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


def load_model_config(model_dir) -> HostModelConfig:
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
