"""vLLM's offline engine with the plugin against vLLM's own unquantized run,
against transformers with the experts fake-quantized the way zelmor quantizes
them, and against zelmor_host on the same tiny Qwen3-MoE model; and the
refusals of models and settings the plugin does not run."""
import json
import pathlib
import re

import pytest
from vllm_oracle import NEW_TOKENS, PROMPT, assert_within_expert_quantization

from zelmor_vllm.settings import Settings, expert_group_size


@pytest.mark.parametrize("bits", [8, 4])
def test_plugin_matches_unquantized_vllm_within_expert_quantization(tiny_qwen3, qwen3_runs, bits):
    from zelmor_host.model_config import parse_model_config

    _, model = tiny_qwen3
    got, want = qwen3_runs[bits], qwen3_runs[None]
    group = expert_group_size(Settings(bits=bits), parse_model_config(model.config.to_dict()))
    assert_within_expert_quantization(model, group, bits, got.logprobs, want.logprobs)
    if bits == 8:
        assert got.tokens == want.tokens


def test_plugin_builds_cpu_caches_only(tiny_qwen3, qwen3_runs):
    names = [p.name for p in pathlib.Path(tiny_qwen3[0]).rglob("experts_*.bin")]
    assert any(n.startswith("experts_cpu_int8") for n in names), names
    assert not [n for n in names if "marlin" in n], names


def test_plugin_greedy_tokens_match_zelmor_host(tiny_qwen3, qwen3_runs):
    from zelmor_host.model import Model

    path, _ = tiny_qwen3
    host = Model.from_pretrained(path, bits=8, threads=2, max_seq=64)
    got = host.generate(PROMPT, max_tokens=NEW_TOKENS, temperature=0.0, stream=False)
    assert qwen3_runs[8].tokens == got.ids[:NEW_TOKENS]


def engine_config(model_dir, **kw):
    from vllm.engine.arg_utils import EngineArgs

    return EngineArgs(model=model_dir, quantization="zelmor", dtype="bfloat16", max_model_len=256, **kw
                      ).create_engine_config()


def test_family_zelmor_host_does_not_run_is_refused_by_name(tmp_path):
    from host_models import SMALL, write_tokenizer
    from transformers import AutoConfig

    from zelmor_vllm.settings import SUPPORTED_FAMILIES

    AutoConfig.for_model("llama", **SMALL).save_pretrained(str(tmp_path))
    write_tokenizer(str(tmp_path))
    expected = (f"model family 'llama' is not supported by the vLLM plugin (supported: {', '.join(SUPPORTED_FAMILIES)})")
    with pytest.raises(Exception, match=re.escape(expected)):
        engine_config(str(tmp_path))


def test_mxfp4_checkpoint_of_another_family_is_refused(tmp_path):
    from host_models import hf_config, write_tokenizer

    config = hf_config("qwen3_moe")
    config.quantization_config = {"quant_method": "mxfp4"}
    config.save_pretrained(str(tmp_path))
    write_tokenizer(str(tmp_path))
    with pytest.raises(Exception, match="zelmor: MXFP4 experts are read for gpt_oss checkpoints only, not qwen3_moe"):
        engine_config(str(tmp_path))


@pytest.mark.parametrize("settings,expected", [
    ({"bits": 6}, "bits must be the integer 4 or 8, got 6"),
    ({"bitz": 4}, r"unknown setting\(s\) bitz"),
    ({"num_threads": 0}, "num_threads must be an integer >= 1, got 0"),
    ({"mxfp4_native": 1}, "mxfp4_native must be true or false, got 1"),
    ({"mxfp4_native": True, "bits": 8}, r"bits does not apply with mxfp4_native \(the experts stay MXFP4\)"),
    ({"mxfp4_native": True}, "mxfp4_native needs a checkpoint whose experts are MXFP4"),
])
def test_unsupported_setting_is_refused(tiny_qwen3, settings, expected):
    with pytest.raises(Exception, match=expected):
        engine_config(tiny_qwen3[0], hf_overrides={"quantization_config_dict_json": json.dumps(settings)})
