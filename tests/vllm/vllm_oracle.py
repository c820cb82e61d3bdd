"""What the plugin tests compare: vLLM offline runs (in a child process) and
transformers' logits of the same tiny model, with the experts fake-quantized
the way zelmor quantizes them."""
import copy
import json
import os
import subprocess
import sys
from typing import NamedTuple

import numpy as np
import torch

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from family_models import fake_quantize, rel_l2  # noqa: E402

PROMPT = np.random.default_rng(7).integers(3, 512, 24).tolist()
NEW_TOKENS = 8
# Tensors zelmor computes with its own quantized copy: routed and shared experts.
EXPERT_TENSORS = (".experts.", ".shared_expert.", ".shared_experts.")


def offline_runs(model_dir, runs, timeout_s=900, errors_as_results=False, env=None):
    """Per run: prompt log-probabilities [positions][vocab] and greedy tokens; a
    run that failed fails the call, or with errors_as_results gives its error
    text. env: variables added to the runs' process."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "offline_run.py"), model_dir, json.dumps(runs),
                           json.dumps(PROMPT), str(NEW_TOKENS)], capture_output=True, text=True, timeout=timeout_s,
                          env={**os.environ, **(env or {})})
    lines = [json.loads(ln) for ln in proc.stdout.splitlines() if ln.startswith(('{"prompt_logprobs"', '{"error"'))]
    assert proc.returncode == 0 and len(lines) == len(runs), proc.stdout[-3000:] + proc.stderr[-3000:]
    assert errors_as_results or not any("error" in out for out in lines), proc.stderr[-6000:]
    return [out["error"] if "error" in out else
            Run(np.array(out["prompt_logprobs"]), out["tokens"], out["token_margins"],
                [{t: lp for t, lp in step} for step in out["top"]])
            for out in lines]


class Run(NamedTuple):
    """An offline run: prompt log-probabilities [positions][vocab]; per greedy
    step the token, its lead over the runner-up and the top candidates
    {token: log-probability}."""
    logprobs: np.ndarray
    tokens: list
    margins: list
    top: list


def clear_prefix(tokens, margins, min_margin=0.3):
    """The greedy tokens up to the first near-tie (first and second choice
    closer than min_margin)."""
    return tokens[:next((k for k, m in enumerate(margins) if m < min_margin), len(tokens))]


# How far the log-probability lead of one candidate token over another may move between two runs of
# the same model (vLLM's unquantized run and the plugin's, or one process and several): the tiny random
# models route each token to 2 of 8 experts, so bf16 compute and INT8 experts each flip near-tied routing
# choices and move single leads by up to ~0.7 (Mixtral's 4th greedy step: bf16 compute alone moves the
# lead of its top two by 0.65, INT8 experts alone by 0.42, against float32 transformers). Two runs that
# part at the first greedy step whose leads exceed this differ by a fault, not by rounding.
MAX_LEAD_MOVE = 1.0


def assert_same_greedy_tokens(want, got, max_move=MAX_LEAD_MOVE):
    """want, got: Runs of the same prompt. Their greedy tokens agree step by
    step; they may part only at a near-tie decided the other way: each run's
    token among the other's top candidates, the two leads adding up to less
    than max_move. After that their prefixes differ and nothing more is
    compared."""
    for k, (a, b) in enumerate(zip(want.tokens, got.tokens)):
        if a == b:
            continue
        move = (want.top[k][a] - want.top[k].get(b, -np.inf)) + (got.top[k][b] - got.top[k].get(a, -np.inf))
        assert move < max_move, (f"greedy step {k}: {a} against {b}, the leads moved by {move:.3f}; "
                                 f"candidates {want.top[k]} vs {got.top[k]}; tokens {want.tokens} vs {got.tokens}")
        return


def centered(rows):
    """Log-probabilities and logits of a row differ by a constant: compare centred rows."""
    rows = np.asarray(rows, np.float64)
    return rows - rows.mean(axis=1, keepdims=True)


def transformers_logits(model, fq_group=None, bits=None):
    """Logits at every prompt position but the last (what vLLM's prompt log-probabilities
    1.. describe), optionally with the experts fake-quantized."""
    m = model
    if fq_group:
        m = copy.deepcopy(model)
        transposed = m.config.model_type == "gpt_oss"  # [E][in][out] expert tensors
        with torch.no_grad():
            for name, p in m.named_parameters():
                if any(k in name for k in EXPERT_TENSORS) and p.dim() >= 2:
                    p.copy_(fake_quantize(p, fq_group, bits, 1 if transposed and p.dim() == 3 else -1))
    with torch.no_grad():
        return m(torch.tensor([PROMPT])).logits[0, :-1].float().numpy()


def assert_within_expert_quantization(model, group, bits, got, want):
    """got: the plugin's prompt log-probabilities, want: vLLM's unquantized ones.
    Per position, the plugin is no further from the experts-fake-quantized
    model than vLLM's own run is from the f32 model (vLLM's bf16 compute, and
    its own reading of some tiny families, differ from transformers), and as a
    whole within 1.25x the gap that quantizing the experts alone opens, beyond
    vLLM's own bf16 noise."""
    ref = transformers_logits(model)
    fq = transformers_logits(model, group, bits)
    vllm_noise = rel_l2(centered(want), centered(ref))  # vLLM's bf16 compute against the f32 reference
    quant_gap = rel_l2(centered(fq), centered(ref))  # what quantizing the experts alone moves

    def per_position(a, b):
        return np.linalg.norm(centered(a) - centered(b), axis=1) / np.linalg.norm(centered(b), axis=1)

    excess = per_position(got, fq) - per_position(want, ref)
    assert (excess > 0.02).sum() <= 2 and np.median(excess) <= 0.01, np.round(excess, 4)
    gap = rel_l2(centered(got), centered(want))
    assert gap <= 1.25 * quant_gap + vllm_noise + 1e-6, (gap, quant_gap, vllm_noise)
