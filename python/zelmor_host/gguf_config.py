"""A GGUF file's metadata as the Hugging Face `config.json` of the same model,
so that one wiring (model_config.py, the engine's own config reader) serves
both. Keys follow the names the common GGUF writers use:
`{arch}.block_count`, `{arch}.attention.head_count`, `{arch}.expert_count`..."""

from __future__ import annotations

import builtins
from typing import Any

import numpy as np

from .model_config import UnsupportedModel

# GGUF architecture -> the Hugging Face family it is run as.
ARCHITECTURES = {"qwen3moe": "qwen3_moe", "qwen2moe": "qwen2_moe", "deepseek2": "deepseek_v3",
                 "glm4moe": "glm4_moe", "llama": "mixtral"}
# Architectures of MoE families the host runs from safetensors but not from a GGUF file, and why.
_REFUSED = {"gpt-oss": "its MXFP4 expert blocks are not read from GGUF files (run the safetensors checkpoint)",
            "qwen3next": "its linear-attention tensors are not mapped from GGUF files (run the safetensors "
                         "checkpoint)"}

# expert_gating_func value of sigmoid scores
_GATING_SIGMOID = 2


class Meta:
    """Reads `{arch}.key` values with one-line errors naming the file."""

    def __init__(self, path: str, metadata: dict[str, Any], tensors: dict[str, dict[str, Any]]) -> None:
        self.path, self.m, self.tensors = path, metadata, tensors
        arch = metadata.get("general.architecture")
        if not isinstance(arch, str):
            raise UnsupportedModel(f"{path}: no general.architecture in the GGUF metadata")
        self.arch = arch

    def get(self, key: str, default: Any = None) -> Any:
        return self.m.get(f"{self.arch}.{key}", default)

    # builtins.int / builtins.float: in the class body, int and float name the methods
    def int(self, key: str, default: builtins.int | None = None) -> builtins.int:
        v = self.get(key, default)
        if isinstance(v, list):  # a per-layer list: the host runs uniform layers only
            if not v or any(x != v[0] for x in v):
                raise UnsupportedModel(f"{self.path}: {self.arch}.{key} differs between layers ({v[:8]}...)")
            v = v[0]
        if v is None:
            raise UnsupportedModel(f"{self.path}: missing {self.arch}.{key} in the GGUF metadata")
        if isinstance(v, bool) or not isinstance(v, int) or v < 0:
            raise UnsupportedModel(f"{self.path}: {self.arch}.{key} must be a non-negative integer, got {v!r}")
        return v

    def float(self, key: str, default: builtins.float | None = None) -> builtins.float:
        v = self.get(key, default)
        if v is None:
            raise UnsupportedModel(f"{self.path}: missing {self.arch}.{key} in the GGUF metadata")
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise UnsupportedModel(f"{self.path}: {self.arch}.{key} must be a number, got {v!r}")
        # f32 values as their shortest decimal (1e-06, not 9.99999997e-07), as config.json writes them
        return float(np.format_float_positional(np.float32(v), unique=True, trim="-")) if isinstance(v, float) \
            else float(v)

    def has(self, tensor: str) -> bool:
        return tensor in self.tensors


def family_of(meta: Meta) -> str:
    arch = meta.arch
    if arch in _REFUSED:
        raise UnsupportedModel(f"{meta.path}: GGUF architecture {arch!r} is not supported: {_REFUSED[arch]}")
    if arch not in ARCHITECTURES or (arch == "llama" and not meta.get("expert_count")):
        raise UnsupportedModel(f"{meta.path}: GGUF architecture {arch!r} is not supported (supported: "
                               f"{', '.join(sorted(set(ARCHITECTURES) - {'llama'}))}, llama with experts)")
    family = ARCHITECTURES[arch]
    if arch == "deepseek2":
        # sigmoid scores with a correction bias: the V3 router; softmax: V2's
        sigmoid = meta.get("expert_gating_func") == _GATING_SIGMOID or any(
            n.endswith(".exp_probs_b.bias") for n in meta.tensors)
        family = "deepseek_v3" if sigmoid else "deepseek_v2"
    return family


def _vocab_size(meta: Meta) -> int:
    v = meta.get("vocab_size")
    if isinstance(v, int) and not isinstance(v, bool) and v > 0:
        return v
    emb = meta.tensors.get("token_embd.weight")
    if emb is None:
        raise UnsupportedModel(f"{meta.path}: no token_embd.weight tensor")
    return int(emb["dims"][-1])


def _rope(meta: Meta, out: dict[str, Any]) -> None:
    out["rope_theta"] = meta.float("rope.freq_base", 10000.0)
    kind = meta.get("rope.scaling.type", "none") or "none"
    if kind == "none":
        return
    scaling: dict[str, Any] = {"rope_type": kind, "factor": meta.float("rope.scaling.factor", 1.0)}
    if kind == "yarn":
        orig = meta.get("rope.scaling.original_context_length")
        if orig:
            scaling["original_max_position_embeddings"] = int(orig)
        for key, hf in (("rope.scaling.yarn_beta_fast", "beta_fast"), ("rope.scaling.yarn_beta_slow", "beta_slow")):
            if meta.get(key) is not None:
                scaling[hf] = meta.float(key)
        mult = meta.float("rope.scaling.yarn_log_multiplier", 0.0)
        if mult:  # written as 0.1 x mscale_all_dim
            scaling["mscale"] = scaling["mscale_all_dim"] = mult / 0.1
    out["rope_scaling"] = scaling


def _special_ids(meta: Meta) -> list[int]:
    ids: list[int] = []
    for key in ("eos_token_id", "eot_token_id", "eom_token_id"):
        v = meta.m.get(f"tokenizer.ggml.{key}")
        if isinstance(v, int) and not isinstance(v, bool) and v not in ids:
            ids.append(v)
    return ids


def hf_config(path: str, metadata: dict[str, Any], tensors: dict[str, dict[str, Any]]) -> dict[str, Any]:
    """The config.json of the model in a GGUF file (UnsupportedModel names the
    file and what it lacks)."""
    meta = Meta(path, metadata, tensors)
    family = family_of(meta)
    n_layers = meta.int("block_count") - int(meta.get("nextn_predict_layers", 0) or 0)
    nh = meta.int("attention.head_count")
    out: dict[str, Any] = dict(model_type=family, architectures=[], hidden_size=meta.int("embedding_length"),
                               num_hidden_layers=n_layers, num_attention_heads=nh,
                               num_key_value_heads=meta.int("attention.head_count_kv", nh),
                               rms_norm_eps=meta.float("attention.layer_norm_rms_epsilon", 1e-6),
                               max_position_embeddings=meta.int("context_length", 4096), vocab_size=_vocab_size(meta),
                               tie_word_embeddings=not meta.has("output.weight"), hidden_act="silu",
                               intermediate_size=meta.int("feed_forward_length", 0))
    eos = _special_ids(meta)
    if eos:
        out["eos_token_id"] = eos
    bos = metadata.get("tokenizer.ggml.bos_token_id")
    if isinstance(bos, int) and not isinstance(bos, bool):
        out["bos_token_id"] = bos
    _rope(meta, out)
    experts, used = meta.int("expert_count"), meta.int("expert_used_count")
    moe_i = meta.int("expert_feed_forward_length", 0) or out["intermediate_size"]
    norm = meta.get("expert_weights_norm")
    if family in ("qwen3_moe", "qwen2_moe"):
        out.update(num_experts=experts, num_experts_per_tok=used, moe_intermediate_size=moe_i,
                   # qwen3moe files are run with renormalised top-k weights unless they say otherwise
                   norm_topk_prob=bool(norm) if norm is not None else family == "qwen3_moe")
        if family == "qwen3_moe":
            out["head_dim"] = meta.int("attention.key_length", out["hidden_size"] // nh)
        else:
            out["shared_expert_intermediate_size"] = meta.int("expert_shared_feed_forward_length", 0)
            out["qkv_bias"] = meta.has("blk.0.attn_q.bias")
    elif family == "mixtral":
        out.update(num_local_experts=experts, num_experts_per_tok=used, intermediate_size=moe_i)
    elif family == "glm4_moe":
        head_dim = meta.int("attention.key_length", out["hidden_size"] // nh)
        out.update(n_routed_experts=experts, num_experts_per_tok=used, moe_intermediate_size=moe_i, head_dim=head_dim,
                   first_k_dense_replace=meta.int("leading_dense_block_count", 0),
                   n_shared_experts=meta.int("expert_shared_count", 0),
                   routed_scaling_factor=meta.float("expert_weights_scale", 1.0),
                   norm_topk_prob=bool(norm) if norm is not None else True,
                   n_group=meta.int("expert_group_count", 1), topk_group=meta.int("expert_group_used_count", 1),
                   partial_rotary_factor=meta.int("rope.dimension_count", head_dim) / head_dim,
                   use_qk_norm=meta.has("blk.0.attn_q_norm.weight"), attention_bias=meta.has("blk.0.attn_q.bias"))
    else:
        _deepseek(meta, family, out, experts, used, moe_i, norm)
    return out


def _deepseek(meta: Meta, family: str, out: dict[str, Any], experts: int, used: int, moe_i: int, norm: Any) -> None:
    rope_dim = meta.int("rope.dimension_count")
    # Files written for absorbed attention give the per-head sizes under *_mla.
    key = meta.int("attention.key_length_mla") if meta.get("attention.key_length_mla") else meta.int(
        "attention.key_length")
    value = meta.int("attention.value_length_mla") if meta.get("attention.value_length_mla") else meta.int(
        "attention.value_length")
    if key <= rope_dim:
        raise UnsupportedModel(f"{meta.path}: attention key length {key} is not above the rotary dimension {rope_dim}")
    q_lora = int(meta.get("attention.q_lora_rank", 0) or 0)
    n_group, topk_group = meta.int("expert_group_count", 1), meta.int("expert_group_used_count", 1)
    out.update(n_routed_experts=experts, num_experts_per_tok=used, moe_intermediate_size=moe_i,
               first_k_dense_replace=meta.int("leading_dense_block_count", 0),
               n_shared_experts=meta.int("expert_shared_count", 0),
               routed_scaling_factor=meta.float("expert_weights_scale", 1.0),
               kv_lora_rank=meta.int("attention.kv_lora_rank"), q_lora_rank=q_lora or None,
               qk_rope_head_dim=rope_dim, qk_nope_head_dim=key - rope_dim, v_head_dim=value,
               n_group=n_group, topk_group=topk_group, num_key_value_heads=out["num_attention_heads"])
    if family == "deepseek_v3":
        out.update(topk_method="noaux_tc", norm_topk_prob=bool(norm) if norm is not None else True)
    else:
        out["topk_method"] = "group_limited_greedy" if n_group > 1 else "greedy"
