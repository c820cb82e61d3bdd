"""A complete synthetic qwen3_moe-style model directory (attention, norms,
router, experts, LM head, a small trained tokenizer) with seeded random bf16
weights, so the whole pipeline can run without a download. Random weights
give random text."""

from __future__ import annotations

import json
import os

import numpy as np
import numpy.typing as npt

from .synthetic import _bf16, _write_shard

_CORPUS = ["the quick brown fox jumps over the lazy dog", "mixture of experts on the cpu",
           "a small synthetic model writes random text", "hello world"] * 50


def _tokenizer(model_dir: str, vocab: int) -> None:
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers  # noqa: PLC0415

    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.train_from_iterator(_CORPUS, trainers.BpeTrainer(vocab_size=vocab, special_tokens=["<|endoftext|>"],
                                                         initial_alphabet=pre_tokenizers.ByteLevel.alphabet()))
    tok.save(os.path.join(model_dir, "tokenizer.json"))
    with open(os.path.join(model_dir, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "<|endoftext|>"}, f)


def write_synthetic_full_model(model_dir: str, hidden: int = 512, layers: int = 2, experts: int = 16, top_k: int = 4,
                               inter: int = 256, vocab: int = 1024,
                               heads: int = 8, kv_heads: int = 2, head_dim: int = 64, seed: int = 0) -> str:
    """Writes the directory (kept when its config is unchanged) and returns it."""
    config = {
        "architectures": ["Qwen3MoeForCausalLM"], "model_type": "qwen3_moe", "hidden_size": hidden,
        "num_hidden_layers": layers, "num_attention_heads": heads, "num_key_value_heads": kv_heads,
        "head_dim": head_dim, "vocab_size": vocab, "moe_intermediate_size": inter, "num_experts": experts,
        "num_experts_per_tok": top_k, "norm_topk_prob": True, "rms_norm_eps": 1e-6, "rope_theta": 1e6,
        "max_position_embeddings": 4096, "tie_word_embeddings": False, "hidden_act": "silu",
    }
    os.makedirs(model_dir, exist_ok=True)
    config_path = os.path.join(model_dir, "config.json")
    text = json.dumps(config, indent=2)
    if os.path.exists(config_path) and open(config_path).read() == text:
        return model_dir
    rng = np.random.default_rng(seed)

    def rand(*shape: int, scale: float = 0.05) -> npt.NDArray[np.uint16]:
        return _bf16(rng.standard_normal(shape, dtype=np.float32) * scale)

    def ones(n: int) -> npt.NDArray[np.uint16]:
        return _bf16(np.ones(n, dtype=np.float32) + rng.standard_normal(n, dtype=np.float32) * 0.05)

    tensors = {"model.embed_tokens.weight": rand(vocab, hidden, scale=1.0), "model.norm.weight": ones(hidden),
               "lm_head.weight": rand(vocab, hidden)}
    for i in range(layers):
        b = f"model.layers.{i}"
        tensors.update({
            f"{b}.input_layernorm.weight": ones(hidden), f"{b}.post_attention_layernorm.weight": ones(hidden),
            f"{b}.self_attn.q_proj.weight": rand(heads * head_dim, hidden),
            f"{b}.self_attn.k_proj.weight": rand(kv_heads * head_dim, hidden),
            f"{b}.self_attn.v_proj.weight": rand(kv_heads * head_dim, hidden),
            f"{b}.self_attn.o_proj.weight": rand(hidden, heads * head_dim),
            f"{b}.self_attn.q_norm.weight": ones(head_dim), f"{b}.self_attn.k_norm.weight": ones(head_dim),
            f"{b}.mlp.gate.weight": rand(experts, hidden, scale=0.5)})
        for e in range(experts):
            for proj, shape in (("gate_proj", (inter, hidden)), ("up_proj", (inter, hidden)),
                                ("down_proj", (hidden, inter))):
                tensors[f"{b}.mlp.experts.{e}.{proj}.weight"] = rand(*shape)
    _write_shard(os.path.join(model_dir, "model.safetensors"), tensors)
    with open(os.path.join(model_dir, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": {n: "model.safetensors" for n in tensors}}, f)
    _tokenizer(model_dir, vocab)
    with open(config_path, "w") as f:  # last: its presence marks a complete directory
        f.write(text)
    return model_dir
