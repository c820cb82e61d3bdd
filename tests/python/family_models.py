"""Tiny random MoE models of real families, built and saved by `transformers`
(torch on the CPU), and what the oracle tests need from them: the MoE blocks,
transformers' own routing, the router tensors the engine is given, and the
yardstick (the block with its expert weights fake-quantized the way the
engine quantizes: symmetric per group, scale amax/qmax rounded to bf16).

Every family is small (hidden 256, expert intermediate 128) so that building,
saving and loading it through both caches stays quick on two cores."""
from __future__ import annotations

import copy
import json
import os

import numpy as np
import torch
import transformers
from safetensors.torch import save_file

from safetensors_files import E2M1_VALUES, dequantize_mxfp4

HIDDEN = 256
INTER = 128
TOKENS = 48

_COMMON = dict(hidden_size=HIDDEN, num_attention_heads=4, num_key_value_heads=2, vocab_size=64,
               max_position_embeddings=64)
_MLA = dict(num_key_value_heads=4, kv_lora_rank=32, q_lora_rank=64, qk_rope_head_dim=16, qk_nope_head_dim=32,
            v_head_dim=32)

# name -> (model_type, config keywords, save sharded)
FAMILIES = {
    "qwen3_moe": ("qwen3_moe", dict(moe_intermediate_size=INTER, intermediate_size=512, num_experts=8,
                                    num_experts_per_tok=2, num_hidden_layers=2, head_dim=64, norm_topk_prob=True),
                  True),
    # Decoder layer 1 is dense: MoE layer 1 is decoder layer 2.
    "qwen3_moe_mlp_only": ("qwen3_moe", dict(moe_intermediate_size=INTER, intermediate_size=512, num_experts=8,
                                             num_experts_per_tok=2, num_hidden_layers=3, head_dim=64,
                                             mlp_only_layers=[1], norm_topk_prob=False), False),
    "qwen2_moe": ("qwen2_moe", dict(moe_intermediate_size=INTER, shared_expert_intermediate_size=256,
                                    intermediate_size=512, num_experts=8, num_experts_per_tok=2,
                                    num_hidden_layers=2), False),
    "qwen3_next": ("qwen3_next", dict(moe_intermediate_size=INTER, shared_expert_intermediate_size=INTER,
                                      intermediate_size=512, num_experts=8, num_experts_per_tok=2,
                                      num_hidden_layers=2, head_dim=64, layer_types=["linear_attention",
                                                                                     "full_attention"]), True),
    "deepseek_v3": ("deepseek_v3", dict(moe_intermediate_size=INTER, intermediate_size=512, n_routed_experts=16,
                                        num_experts_per_tok=4, n_group=4, topk_group=2, num_hidden_layers=3,
                                        first_k_dense_replace=1, n_shared_experts=1, routed_scaling_factor=2.5,
                                        norm_topk_prob=True, **_MLA), True),
    "deepseek_v2": ("deepseek_v2", dict(moe_intermediate_size=INTER, intermediate_size=512, n_routed_experts=16,
                                        num_experts_per_tok=4, n_group=4, topk_group=2,
                                        topk_method="group_limited_greedy", num_hidden_layers=3,
                                        first_k_dense_replace=1, n_shared_experts=1, routed_scaling_factor=2.5,
                                        **_MLA), False),
    "mixtral": ("mixtral", dict(intermediate_size=INTER, num_local_experts=8, num_experts_per_tok=2,
                                num_hidden_layers=2), True),
    "gpt_oss": ("gpt_oss", dict(intermediate_size=INTER, num_local_experts=8, num_experts_per_tok=2,
                                num_hidden_layers=2, head_dim=64), False),
    # Sigmoid scores, correction bias, 2 of 4 groups, scaled routed sum, an ungated shared expert.
    "glm4_moe": ("glm4_moe", dict(moe_intermediate_size=INTER, intermediate_size=512, n_routed_experts=16,
                                  num_experts_per_tok=4, n_group=4, topk_group=2, num_hidden_layers=2,
                                  first_k_dense_replace=1, n_shared_experts=1, routed_scaling_factor=2.5,
                                  norm_topk_prob=True), False),
    "dots1": ("dots1", dict(moe_intermediate_size=INTER, intermediate_size=512, n_routed_experts=16,
                            num_experts_per_tok=4, n_group=4, topk_group=2, num_hidden_layers=2,
                            first_k_dense_replace=1, n_shared_experts=1, routed_scaling_factor=2.0,
                            norm_topk_prob=False), False),
    # Sigmoid scores, correction bias on the block, always renormalised.
    "minimax_m2": ("minimax_m2", dict(intermediate_size=INTER, num_local_experts=8, num_experts_per_tok=2,
                                      num_hidden_layers=2, head_dim=64), False),
    # Softmax scores with a correction bias that only chooses, shared experts, layer 0 dense.
    "ernie4_5_moe": ("ernie4_5_moe", dict(moe_intermediate_size=INTER, intermediate_size=512, moe_num_experts=8,
                                          moe_k=2, moe_num_shared_experts=1, num_hidden_layers=2,
                                          moe_layer_start_index=1), False),
    "olmoe": ("olmoe", dict(intermediate_size=INTER, num_experts=8, num_experts_per_tok=2, num_hidden_layers=2,
                            norm_topk_prob=False), False),
    # The same experts stored as MXFP4 blocks, encoded by the test.
    "gpt_oss_mxfp4": ("gpt_oss", dict(intermediate_size=INTER, num_local_experts=8, num_experts_per_tok=2,
                                      num_hidden_layers=2, head_dim=64), False),
}

# Families whose transformers routing weights already carry routed_scaling_factor.
_SCALED_ROUTER = {"deepseek_v2", "deepseek_v3", "glm4_moe", "dots1"}


class Family:
    """One saved tiny model and the transformers view of its MoE layers."""

    def __init__(self, name: str, model_dir: str, seed: int = 0):
        self.name = name
        model_type, kw, sharded = FAMILIES[name]
        torch.manual_seed(seed)
        kw = dict(_COMMON, **kw)
        config = transformers.AutoConfig.for_model(model_type, **kw)
        model = transformers.AutoModelForCausalLM.from_config(config).to(torch.bfloat16).eval()
        # Random weights of the scale real checkpoints have.
        with torch.no_grad():
            for p in model.parameters():
                if p.dim() >= 2:
                    p.normal_(0.0, 0.05)
        self.blocks = [layer.mlp for layer in model.model.layers if hasattr(layer.mlp, "experts")]
        with torch.no_grad():
            for b in self.blocks:
                router = self.router(b)
                # A correction bias that really moves the choice, and router
                # weights wide enough that scores differ clearly.
                corr = correction_bias(b)
                if corr is not None:
                    corr.copy_(torch.randn(corr.shape) * 0.05)
                if getattr(router, "bias", None) is not None:
                    router.bias.normal_(0.0, 0.5)
                router.weight.normal_(0.0, 0.1)
        self.config = model.config
        self.rsf = float(getattr(model.config, "routed_scaling_factor", 1.0) or 1.0)
        if name == "gpt_oss_mxfp4":
            self._save_mxfp4(model_dir, seed)
        else:
            model.save_pretrained(model_dir, max_shard_size="400KB" if sharded else "1GB")
        self.model_dir = model_dir
        # References run in f32 on bf16-valued tensors.
        self.blocks = [copy.deepcopy(b).float() for b in self.blocks]
        gen = torch.Generator().manual_seed(seed + 1)
        self.x = torch.randn(TOKENS, HIDDEN, generator=gen).to(torch.bfloat16)

    # ---- transformers' side -------------------------------------------------

    @staticmethod
    def router(block):
        return block.gate if hasattr(block, "gate") else block.router

    def routing(self, m: int):
        """transformers' choice for every token of MoE layer m: ids [T, k] and
        weights [T, k] as the engine takes them (without routed_scaling_factor)."""
        block = self.blocks[m]
        with torch.no_grad():
            if self.config.model_type == "minimax_m2":  # the block holds the correction bias
                _, weights, ids = block.gate(self.x.float(), block.e_score_correction_bias)
            else:
                _, weights, ids = self.router(block)(self.x.float())
        weights = weights.float()
        if self.name in _SCALED_ROUTER:
            weights = weights / self.rsf
        return ids.numpy().astype(np.int64), weights.numpy().astype(np.float32)

    def reference(self, m: int, block=None) -> np.ndarray:
        with torch.no_grad():
            out = (block or self.blocks[m])(self.x.float()[None])
        if isinstance(out, tuple):  # GPT-OSS also returns its router scores
            out = out[0]
        return out.reshape(TOKENS, HIDDEN).numpy()

    def yardstick(self, m: int, group_size: int, num_bits: int) -> np.ndarray:
        """The block with its expert weights (routed and shared) fake-quantized."""
        block = copy.deepcopy(self.blocks[m])
        transposed = type(block).__name__.startswith("GptOss")  # [E, in, out] expert tensors
        with torch.no_grad():
            for name, p in block.named_parameters():
                if name.endswith("bias") or p.dim() < 2:
                    continue
                if name.startswith("experts."):
                    p.copy_(fake_quantize(p, group_size, num_bits, 1 if transposed else -1))
                elif name.startswith(("shared_expert.", "shared_experts.")):
                    p.copy_(fake_quantize(p, group_size, num_bits, -1))
        return self.reference(m, block)

    # ---- what the engine is given -------------------------------------------

    def routing_setup(self):
        """(scoring_func, norm_topk_prob) as the host would pass them."""
        c = self.config
        if self.name in ("deepseek_v3", "glm4_moe", "dots1"):
            return "sigmoid", bool(c.norm_topk_prob)
        if self.name == "minimax_m2":
            return "sigmoid", True
        if self.name == "ernie4_5_moe":
            return "softmax", True
        if self.name == "deepseek_v2":
            return "softmax", False
        if self.name == "mixtral":
            return "softmax", True
        return "softmax", bool(getattr(c, "norm_topk_prob", False))

    def router_bytes(self, m: int):
        router = self.router(self.blocks[m])
        gate = router.weight.detach().to(torch.bfloat16).view(torch.int16).numpy().tobytes()
        bias = correction_bias(self.blocks[m])
        if bias is None:
            bias = getattr(router, "bias", None)
        return gate, None if bias is None else bias.detach().float().numpy().tobytes()

    def activation_bits(self) -> np.ndarray:
        return self.x.view(torch.int16).numpy().view(np.uint16)

    # ---- MXFP4 checkpoint ---------------------------------------------------

    def _save_mxfp4(self, model_dir: str, seed: int) -> None:
        """Writes the experts as MXFP4 blocks (and their biases), and puts the
        dequantized values into the transformers blocks so both sides hold
        exactly the same expert weights."""
        os.makedirs(model_dir, exist_ok=True)
        self.config.to_json_file(os.path.join(model_dir, "config.json"))
        tensors = encode_mxfp4_experts(self.blocks, np.random.default_rng(seed + 7))
        save_file(tensors, os.path.join(model_dir, "model.safetensors"), metadata={"format": "pt"})


def encode_mxfp4_experts(blocks, rng, exponents=(120, 123)) -> dict:
    """GPT-OSS MoE blocks (one per decoder layer) given random MXFP4 experts:
    the blocks take the dequantized values; returns the checkpoint's expert
    tensors (blocks, scales, biases) by name. exponents: the E8M0 scale range."""
    tensors = {}
    for layer, block in enumerate(blocks):
        ex = block.experts
        E, H, I2 = ex.gate_up_proj.shape
        base = f"model.layers.{layer}.mlp.experts"
        gu_b, gu_s = _random_mxfp4(rng, E, I2, H, exponents)
        dn_b, dn_s = _random_mxfp4(rng, E, H, I2 // 2, exponents)
        with torch.no_grad():
            for e in range(E):
                ex.gate_up_proj[e].copy_(torch.from_numpy(dequantize_mxfp4(gu_b[e], gu_s[e]).T.copy()))
                ex.down_proj[e].copy_(torch.from_numpy(dequantize_mxfp4(dn_b[e], dn_s[e]).T.copy()))
        tensors[f"{base}.gate_up_proj_blocks"] = torch.from_numpy(gu_b)
        tensors[f"{base}.gate_up_proj_scales"] = torch.from_numpy(gu_s)
        tensors[f"{base}.down_proj_blocks"] = torch.from_numpy(dn_b)
        tensors[f"{base}.down_proj_scales"] = torch.from_numpy(dn_s)
        tensors[f"{base}.gate_up_proj_bias"] = ex.gate_up_proj_bias.detach().to(torch.bfloat16).clone()
        tensors[f"{base}.down_proj_bias"] = ex.down_proj_bias.detach().to(torch.bfloat16).clone()
    return tensors


def correction_bias(block):
    """The e_score_correction_bias of a MoE block, wherever its family keeps it."""
    router = Family.router(block)
    for owner in (router, block, getattr(router, "moe_statics", None)):
        bias = getattr(owner, "e_score_correction_bias", None)
        if bias is not None:
            return bias
    return None


def _random_mxfp4(rng, experts: int, rows: int, cols: int, exponents):
    """[E, rows, cols/32, 16] blocks and [E, rows, cols/32] scales; the default
    factors 2^-7..2^-5 give weights the size of a real checkpoint's."""
    blocks = rng.integers(0, 256, size=(experts, rows, cols // 32, 16), dtype=np.uint8)
    scales = rng.integers(*exponents, size=(experts, rows, cols // 32), dtype=np.uint8)
    return blocks, scales


def round_half_away(t: torch.Tensor) -> torch.Tensor:
    return torch.sign(t) * torch.floor(t.abs() + 0.5)


def fake_quantize(w: torch.Tensor, group_size: int, num_bits: int, in_dim: int) -> torch.Tensor:
    """Symmetric grouped quantization along the input dimension, dequantized."""
    x = w.detach().float().movedim(in_dim, -1)
    shape = x.shape
    g = x.reshape(*shape[:-1], shape[-1] // group_size, group_size)
    qmax = 7.0 if num_bits == 4 else 127.0
    amax = g.abs().amax(dim=-1, keepdim=True)
    scale = torch.where(amax == 0, torch.ones_like(amax), amax / qmax).to(torch.bfloat16).float()
    lo, hi = (-8.0, 7.0) if num_bits == 4 else (-128.0, 127.0)
    q = torch.clamp(round_half_away(g * (1.0 / scale)), lo, hi)
    return (q * scale).reshape(shape).movedim(-1, in_dim)


def rel_l2(a: np.ndarray, ref: np.ndarray) -> float:
    return float(np.linalg.norm(np.asarray(a, np.float64) - ref) / np.linalg.norm(np.asarray(ref, np.float64)))


def tensor_names(model_dir: str):
    """Tensor names of a saved model, through the index when there is one."""
    index = os.path.join(model_dir, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index) as f:
            return sorted(json.load(f)["weight_map"])
    from safetensors import safe_open
    with safe_open(os.path.join(model_dir, "model.safetensors"), "pt") as f:
        return sorted(f.keys())


__all__ = ["FAMILIES", "Family", "fake_quantize", "rel_l2", "tensor_names", "E2M1_VALUES", "HIDDEN", "TOKENS"]
