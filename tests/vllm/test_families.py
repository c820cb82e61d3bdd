"""Every MoE family the plugin runs besides Qwen3-MoE (tests in
test_offline.py), on a tiny random model of two decoder layers: vLLM with the
plugin at INT8 against vLLM's own unquantized run and against zelmor_host; and
the families it refuses, each with its reason. GPT-OSS runs from its bf16
checkpoint and from an MXFP4 one holding the same expert values (requantized
to INT8, and kept as MXFP4)."""
import json
import os
import re
import shutil

import numpy as np
import pytest
from vllm_oracle import (NEW_TOKENS, PROMPT, assert_same_greedy_tokens, assert_within_expert_quantization,
                         clear_prefix, offline_runs)

from zelmor_vllm.settings import FAMILIES, Settings, expert_group_size

# Head sizes vLLM's CPU kernels take (MLA: only kv_lora_rank 512 + rope 64; gated delta-net: 128), expert
# widths that group by 64, and weights large enough that greedy choices are clear (no near-ties).
COMMON = dict(hidden_size=128, max_position_embeddings=512, initializer_range=0.3, num_hidden_layers=2)
MLA = dict(kv_lora_rank=512, qk_nope_head_dim=32, qk_rope_head_dim=64, v_head_dim=32)
SHAPES = {
    "qwen2_moe": dict(moe_intermediate_size=64, shared_expert_intermediate_size=128),
    "qwen3_next": dict(head_dim=32, moe_intermediate_size=64, shared_expert_intermediate_size=64,
                       linear_key_head_dim=128, linear_value_head_dim=128, full_attention_interval=2),
    "deepseek_v2": dict(moe_intermediate_size=64, intermediate_size=128, n_group=1, topk_group=1, **MLA),
    "deepseek_v3": dict(moe_intermediate_size=64, intermediate_size=128, topk_method="noaux_tc", **MLA),
    "mixtral": dict(intermediate_size=64),
    "gpt_oss": dict(intermediate_size=64, head_dim=32),
    "glm4_moe": dict(moe_intermediate_size=64, intermediate_size=128, head_dim=32),
    "olmoe": dict(intermediate_size=64),
    "ernie4_5_moe": dict(moe_intermediate_size=64, intermediate_size=128),
}
RUN = sorted(f for f, why in FAMILIES.items() if why is None and f != "qwen3_moe")
REFUSED = sorted(f for f, why in FAMILIES.items() if why is not None)
# The same model in another checkpoint format: the plugin's run of it is held to the family's unquantized run.
MXFP4, NATIVE = "gpt_oss_mxfp4", "gpt_oss_mxfp4_native"
CHECKED = RUN + [MXFP4, NATIVE]
ZELMOR_INT8 = {"quantization": "zelmor", "settings": {"bits": 8}}
ZELMOR_NATIVE = {"quantization": "zelmor", "settings": {"mxfp4_native": True}}


def write_mxfp4_twin(model, path, mxfp4_path):
    """Gives the tiny GPT-OSS `model` (saved in `path`) random MXFP4 experts of its
    weights' size: `path` gets their values in bf16 (exact), `mxfp4_path` a copy
    holding them as a real GPT-OSS checkpoint does (blocks, scales, mxfp4 config)."""
    import torch
    from family_models import encode_mxfp4_experts
    from safetensors.torch import load_file, save_file

    encoded = encode_mxfp4_experts([layer.mlp for layer in model.model.layers], np.random.default_rng(3),
                                   exponents=(122, 125))
    dequantized = {n: p.detach().to(torch.bfloat16) for n, p in model.named_parameters() if ".experts." in n}
    shutil.copytree(path, mxfp4_path)
    for folder, replace, drop in ((path, dequantized, ()),
                                  (mxfp4_path, encoded, [n for n in dequantized if n.endswith("_proj")])):
        tensors = load_file(os.path.join(folder, "model.safetensors"))
        tensors = {n: t for n, t in tensors.items() if n not in drop} | replace
        save_file(tensors, os.path.join(folder, "model.safetensors"), metadata={"format": "pt"})
        with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {}, "weight_map": dict.fromkeys(tensors, "model.safetensors")}, f)
    with open(os.path.join(mxfp4_path, "config.json")) as f:
        config = json.load(f)
    config["quantization_config"] = {"quant_method": "mxfp4", "modules_to_not_convert": [
        "model.layers.*.self_attn", "model.layers.*.mlp.router", "model.embed_tokens", "lm_head"]}
    with open(os.path.join(mxfp4_path, "config.json"), "w") as f:
        json.dump(config, f)


@pytest.fixture(scope="module")
def family_runs(tmp_path_factory):
    """Per family: its tiny model, vLLM's unquantized run of it and the plugin's
    run at INT8, all in one vLLM process (its start-up dominates)."""
    from host_models import write_tiny_model

    models = {}
    for family in RUN:
        path = str(tmp_path_factory.mktemp(family))
        models[family] = path, write_tiny_model(path, family, **COMMON, **SHAPES[family])
    models[MXFP4] = str(tmp_path_factory.mktemp("mxfp4") / "model"), models["gpt_oss"][1]
    write_mxfp4_twin(models["gpt_oss"][1], models["gpt_oss"][0], models[MXFP4][0])
    runs = [r for family in RUN for r in ({"model": models[family][0]}, {"model": models[family][0], **ZELMOR_INT8})]
    runs += [{"model": models[MXFP4][0], **ZELMOR_INT8}, {"model": models[MXFP4][0], **ZELMOR_NATIVE}]
    out = offline_runs("unused", runs, timeout_s=600 * len(RUN), errors_as_results=True)
    result = {family: (*models[family], out[2 * k], out[2 * k + 1]) for k, family in enumerate(RUN)}
    result[MXFP4] = (*models[MXFP4], result["gpt_oss"][2], out[-2])
    result[NATIVE] = (*models[MXFP4], result["gpt_oss"][2], out[-1])
    return result


@pytest.mark.parametrize("family", CHECKED)
def test_family_matches_unquantized_vllm_within_expert_quantization(family_runs, family):
    from zelmor_host.model_config import parse_model_config

    _, model, plain, int8 = family_runs[family]
    for run in (plain, int8):
        assert not isinstance(run, str), run
    host = parse_model_config(model.config.to_dict())
    assert_within_expert_quantization(model, expert_group_size(Settings(bits=8), host), 8, int8.logprobs,
                                      plain.logprobs)
    assert_same_greedy_tokens(plain, int8)


def test_mxfp4_checkpoint_runs_as_the_bf16_one_of_its_values(family_runs):
    # zelmor quantizes the decoded MXFP4 experts as it does the same values read from bf16, so the runs agree
    # bit for bit (which also shows that the settings reached the MXFP4 load: INT4 would differ).
    for run in (family_runs["gpt_oss"][3], family_runs[MXFP4][3]):
        assert not isinstance(run, str), run
    bf16, mxfp4 = family_runs["gpt_oss"][3], family_runs[MXFP4][3]
    assert mxfp4.tokens == bf16.tokens
    assert np.array_equal(mxfp4.logprobs, bf16.logprobs)


def test_native_mxfp4_experts_are_closer_to_unquantized_vllm_than_int8(family_runs):
    # Kept as they ship, the experts are exact: only the activations' INT16 codes remain (both runs also carry
    # the bf16 rounding of vLLM's own compute: here about 0.005 of 0.008 for INT8).
    runs = {v: family_runs[v][3] for v in (MXFP4, NATIVE)}
    for run in runs.values():
        assert not isinstance(run, str), run
    want = family_runs["gpt_oss"][2].logprobs

    def gap(got):
        return float(np.linalg.norm(got - want) / np.linalg.norm(want))

    assert gap(runs[NATIVE].logprobs) < gap(runs[MXFP4].logprobs), (gap(runs[NATIVE].logprobs),
                                                                     gap(runs[MXFP4].logprobs))


# vLLM's own unquantized run of these tiny models departs from transformers' (and so from zelmor_host,
# which follows transformers): DeepSeek-V2/V3 (relative distance of the prompt log-probabilities ~1),
# OLMoE (~0.2), ERNIE-4.5 (~0.12, up to 0.27 at single positions). The plugin is held to vLLM's run there.
HOST_DIFFERS = {"deepseek_v2", "deepseek_v3", "ernie4_5_moe", "olmoe"}


@pytest.mark.parametrize("family", [f for f in RUN + [MXFP4] if f not in HOST_DIFFERS])
def test_family_greedy_tokens_match_zelmor_host(family_runs, family):
    from zelmor_host.model import Model

    path, _, _, int8 = family_runs[family]
    assert not isinstance(int8, str), int8
    clear = clear_prefix(int8.tokens, int8.margins, min_margin=1.0)  # the host's attention and dense layers are INT8 too
    host = Model.from_pretrained(path, bits=8, threads=2, max_seq=64)
    assert host.generate(PROMPT, max_tokens=NEW_TOKENS, temperature=0.0, stream=False).ids[:len(clear)] == clear


@pytest.mark.parametrize("family", REFUSED)
def test_refused_family_names_what_is_missing(family):
    # vLLM itself stops some of these before the plugin sees them (no model class, a missing import):
    # the plugin's own check of config.json is what is tested here; test_offline.py covers the path through vLLM.
    from host_models import hf_config

    from zelmor_vllm.settings import UnsupportedSetting, check_family

    expected = f"zelmor: model family '{family}' is not supported by the vLLM plugin: {FAMILIES[family]}"
    with pytest.raises(UnsupportedSetting, match=re.escape(expected)):
        check_family(hf_config(family).to_dict())
