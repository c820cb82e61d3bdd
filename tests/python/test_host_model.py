"""The whole model against transformers: tiny random models of every family,
zelmor's logits at every position of a 32-token sequence against the same
model with its weights fake-quantized the way zelmor quantizes them, and
against the unquantized model; greedy generation token by token."""
import copy

import numpy as np
import pytest
import torch
from host_models import FAMILY_CONFIGS, write_tiny_model
from host_oracle import fake_quant_decode, fake_quant_expert

from zelmor_host.model import Model

SEQ = 32
# kept in f32 / bf16 by zelmor, never quantized
UNQUANTIZED = ("embed_tokens", "norm", "mlp.gate.weight", "router", "block_sparse_moe.gate", "kv_b_proj", "conv1d",
               "sinks", "A_log", "dt_bias", "bias")


def _pad_cols(w, group):
    return np.pad(w, ((0, 0), (0, -w.shape[1] % group)))


def fake_quantized(model, family, bits, decode_group, expert_group):
    m = copy.deepcopy(model)
    with torch.no_grad():
        for name, p in m.named_parameters():
            if ".experts." in name and p.ndim == 3 and not name.endswith("bias"):
                w = p.numpy()
                if family == "gpt_oss":  # [E][in][out]
                    q = np.stack([fake_quant_expert(e.T, expert_group, bits).T for e in w])
                else:  # [E][out][in]
                    q = np.stack([fake_quant_expert(e, expert_group, bits) for e in w])
                p.copy_(torch.from_numpy(q))
            elif ".experts." in name and p.ndim == 2 and not name.endswith("bias"):
                p.copy_(torch.from_numpy(fake_quant_expert(p.numpy(), expert_group, bits)))
            elif p.ndim == 2 and not any(k in name for k in UNQUANTIZED):
                w = p.numpy()
                q = fake_quant_decode(_pad_cols(w, decode_group), decode_group, bits)[:, :w.shape[1]]
                p.copy_(torch.from_numpy(q))
    return m


def rel(a, b):
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


# mixtral and gpt_oss join once the engine loads their expert layouts.
ENGINE_FAMILIES = sorted(set(FAMILY_CONFIGS) - {"mixtral", "gpt_oss"})


@pytest.fixture(scope="module", params=ENGINE_FAMILIES)
def tiny(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(request.param)
    return request.param, str(path), write_tiny_model(str(path), request.param)


@pytest.mark.parametrize("bits", [8, 4])
def test_logits_and_greedy_tokens_agree_with_transformers(tiny, bits):
    family, path, model = tiny
    ours = Model.from_pretrained(path, bits=bits, threads=2, max_seq=64)
    ids = np.random.default_rng(7).integers(0, model.config.vocab_size, SEQ).tolist()
    got = ours.logits_for(ids)
    fq = fake_quantized(model, family, bits, ours.weights.group_size, ours.engine.group_size())
    with torch.no_grad():
        want_fq = fq(torch.tensor([ids])).logits[0].float().numpy()
        want = model(torch.tensor([ids])).logits[0].float().numpy()
    err_a = rel(got, want_fq)
    assert err_a <= 0.02, f"{family} INT{bits}: {err_a:.4f} against the fake-quantized model"
    assert rel(got, want) <= 1.25 * rel(want_fq, want) + 1e-6

    # Greedy: wherever the reference's top two logits are further apart than the measured error, the token agrees.
    margin = float(np.abs(got - want_fq).max())
    g = ours.generate(ids[:8], max_tokens=16, temperature=0.0, stop=[], stream=False)
    seq = ids[:8] + g.ids
    with torch.no_grad():
        ref_logits = fq(torch.tensor([seq])).logits[0].float().numpy()
    for j, token in enumerate(g.ids):
        row = ref_logits[7 + j]
        top2 = np.sort(row)[-2:]
        if top2[1] - top2[0] > margin:
            assert token == int(row.argmax()), f"{family} INT{bits}: token {j}"
