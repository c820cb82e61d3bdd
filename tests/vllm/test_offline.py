"""vLLM's offline engine with the plugin against vLLM's own unquantized run,
against transformers with the experts fake-quantized the way zelmor quantizes
them, and against zelmor_host on the same tiny Qwen3-MoE model; and the
refusals of models and settings the plugin does not run."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from family_models import fake_quantize, rel_l2  # noqa: E402

from zelmor_vllm.engines import choose_group_size  # noqa: E402

PROMPT = np.random.default_rng(7).integers(3, 512, 24).tolist()
NEW_TOKENS = 8


def offline_runs(model_dir, runs):
    """Per run: prompt log-probabilities [positions][vocab] and greedy tokens."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "offline_run.py"), model_dir, json.dumps(runs),
                           json.dumps(PROMPT), str(NEW_TOKENS)], capture_output=True, text=True, timeout=900)
    lines = [json.loads(ln) for ln in proc.stdout.splitlines() if ln.startswith('{"prompt_logprobs"')]
    assert proc.returncode == 0 and len(lines) == len(runs), proc.stdout[-3000:] + proc.stderr[-3000:]
    return [(np.array(out["prompt_logprobs"]), out["tokens"]) for out in lines]


def centered(rows):
    """Log-probabilities and logits of a row differ by a constant: compare centred rows."""
    rows = np.asarray(rows, np.float64)
    return rows - rows.mean(axis=1, keepdims=True)


def transformers_logits(model, fq_group=None, bits=None):
    """Logits at every prompt position but the last (what vLLM's prompt log-probabilities
    1.. describe), optionally with the experts fake-quantized."""
    import copy

    m = model
    if fq_group:
        m = copy.deepcopy(model)
        with torch.no_grad():
            for name, p in m.named_parameters():
                if ".experts." in name and p.dim() >= 2:
                    p.copy_(fake_quantize(p, fq_group, bits, -1))
    with torch.no_grad():
        return m(torch.tensor([PROMPT])).logits[0, :-1].float().numpy()


@pytest.fixture(scope="module")
def vllm_runs(tiny_qwen3):
    """vLLM unquantized and with the plugin at 8 and 4 bits, in one process."""
    plain, int8, int4 = offline_runs(tiny_qwen3[0], [{}] + [{"quantization": "zelmor", "settings": {"bits": b}}
                                                            for b in (8, 4)])
    return {None: plain, 8: int8, 4: int4}


@pytest.mark.parametrize("bits", [8, 4])
def test_plugin_matches_unquantized_vllm_within_expert_quantization(tiny_qwen3, vllm_runs, bits):
    _, model = tiny_qwen3
    got, tokens = vllm_runs[bits]
    want, want_tokens = vllm_runs[None]
    ref = transformers_logits(model)
    fq = transformers_logits(model, choose_group_size(model.config.hidden_size, model.config.moe_intermediate_size),
                             bits)
    vllm_noise = rel_l2(centered(want), centered(ref))  # vLLM's bf16 compute against the f32 reference
    quant_gap = rel_l2(centered(fq), centered(ref))  # what quantizing the experts alone moves
    # Per position against the experts-fake-quantized model, as the host's whole-model oracle does.
    per = np.linalg.norm(centered(got) - centered(fq), axis=1) / np.linalg.norm(centered(fq), axis=1)
    assert (per > 0.02 + vllm_noise).sum() <= 2 and np.median(per) <= 0.01 + vllm_noise, np.round(per, 4)
    gap = rel_l2(centered(got), centered(want))
    assert gap <= 1.25 * quant_gap + vllm_noise + 1e-6, (gap, quant_gap, vllm_noise)
    if bits == 8:
        assert tokens == want_tokens


def test_plugin_greedy_tokens_match_zelmor_host(tiny_qwen3, vllm_runs):
    from zelmor_host.model import Model

    path, _ = tiny_qwen3
    _, tokens = vllm_runs[8]
    host = Model.from_pretrained(path, bits=8, threads=2, max_seq=64)
    got = host.generate(PROMPT, max_tokens=NEW_TOKENS, temperature=0.0, stream=False)
    assert tokens == got.ids[:NEW_TOKENS]


def engine_config(model_dir, **kw):
    from vllm.engine.arg_utils import EngineArgs

    return EngineArgs(model=model_dir, quantization="zelmor", dtype="bfloat16", max_model_len=256, **kw
                      ).create_engine_config()


@pytest.mark.parametrize("family,expected", [
    ("mixtral", "model family 'mixtral' is not supported by the vLLM plugin (supported: qwen3_moe)"),
])
def test_unsupported_family_is_refused_by_name(tmp_path, family, expected):
    from host_models import hf_config, write_tokenizer

    hf_config(family).save_pretrained(str(tmp_path))
    write_tokenizer(str(tmp_path))
    with pytest.raises(Exception, match=expected.replace("(", r"\(").replace(")", r"\)")):
        engine_config(str(tmp_path))


@pytest.mark.parametrize("settings,expected", [
    ({"bits": 6}, "bits must be 4 or 8, got 6"),
    ({"bitz": 4}, r"unknown setting\(s\) bitz"),
    ({"num_threads": 0}, "num_threads must be an integer >= 1, got 0"),
])
def test_unsupported_setting_is_refused(tiny_qwen3, settings, expected):
    with pytest.raises(Exception, match=expected):
        engine_config(tiny_qwen3[0], hf_overrides={"quantization_config_dict_json": json.dumps(settings)})
