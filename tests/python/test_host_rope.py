"""Rotary tables against transformers' own rotary embedding modules."""
import importlib

import numpy as np
import pytest
import torch
import transformers

from zelmor_host.model_config import parse_model_config
from zelmor_host.rope import rope_tables

YARN = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 40.0, "original_max_position_embeddings": 64,
        "beta_fast": 32, "beta_slow": 1, "mscale": 0.707, "mscale_all_dim": 0.707}
CASES = {
    "default": ("qwen3_moe", "Qwen3MoeConfig", dict(head_dim=16, rope_parameters={"rope_type": "default",
                                                                                  "rope_theta": 1e6})),
    "linear": ("mixtral", "MixtralConfig", dict(rope_parameters={"rope_type": "linear", "rope_theta": 1e4,
                                                                 "factor": 4.0})),
    "partial": ("qwen3_next", "Qwen3NextConfig", dict(head_dim=32, partial_rotary_factor=0.25)),
    # partial_rotary_factor saved only inside rope_parameters (glm4_moe's default is 0.5)
    "partial_nested": ("glm4_moe", "Glm4MoeConfig", dict(head_dim=32)),
    "partial_nested_next": ("qwen3_next", "Qwen3NextConfig", dict(head_dim=32, rope_parameters={
        "rope_type": "default", "rope_theta": 1e4, "partial_rotary_factor": 0.5})),
    "ntk_alpha": ("hunyuan_v1_moe", "HunYuanMoEV1Config", dict(head_dim=16, rope_parameters={
        "rope_type": "dynamic", "alpha": 1000.0, "rope_theta": 1e4, "factor": 1.0})),
    "yarn_deepseek": ("deepseek_v3", "DeepseekV3Config", dict(kv_lora_rank=32, qk_nope_head_dim=16,
                                                              qk_rope_head_dim=16, v_head_dim=16,
                                                              max_position_embeddings=2560, rope_parameters=YARN,
                                                              first_k_dense_replace=1)),
    "yarn_gpt_oss": ("gpt_oss", "GptOssConfig", dict(head_dim=16, rope_parameters={
        "rope_type": "yarn", "rope_theta": 150000.0, "factor": 32.0, "original_max_position_embeddings": 64,
        "beta_fast": 32.0, "beta_slow": 1.0, "truncate": False})),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_tables_match_transformers_rotary_embedding(case):
    family, cls, extra = CASES[case]
    config = getattr(transformers, cls)(vocab_size=256, hidden_size=64, num_hidden_layers=2, num_attention_heads=4,
                                        num_key_value_heads=2, **extra)
    host = parse_model_config(config.to_dict())
    module = importlib.import_module(f"transformers.models.{family}.modeling_{family}")
    rotary_cls = next(getattr(module, n) for n in dir(module) if n.endswith("RotaryEmbedding"))
    rotary = rotary_cls(config=config)
    seq = 300
    x = torch.zeros(1, seq, 8)
    cos_ref, sin_ref = rotary(x, torch.arange(seq)[None])
    half = host.rope.dim // 2
    cos, sin = rope_tables(host.rope, seq)
    assert cos.shape == (seq, half) and cos.dtype == np.float32 and cos.flags.c_contiguous
    np.testing.assert_allclose(cos, cos_ref[0, :, :half].numpy(), atol=2e-4, rtol=0)
    np.testing.assert_allclose(sin, sin_ref[0, :, :half].numpy(), atol=2e-4, rtol=0)
