"""The whole model against transformers: tiny random models of every family,
zelmor's logits at every position of a 32-token sequence against the same
model with its weights fake-quantized the way zelmor quantizes them, and
against the unquantized model; greedy generation token by token."""
import numpy as np
import pytest
import torch
from family_models import rel_l2
from host_models import FAMILY_CONFIGS, write_tiny_model
from host_oracle import fake_quantized

from zelmor_host.model import Model

SEQ = 32


@pytest.fixture(scope="module", params=sorted(FAMILY_CONFIGS))
def tiny(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(request.param)
    return request.param, str(path), write_tiny_model(str(path), request.param)


# (experts' width, group size, decode-store widths): the presets, and a mixed one at a smaller group.
PRECISIONS = [(8, None, None), (4, None, None), (4, 16, {"attention": 8, "lm_head": 8})]


@pytest.mark.parametrize("bits,group,dense", PRECISIONS, ids=["int8", "int4", "int4_g16_dense8"])
def test_logits_and_greedy_tokens_agree_with_transformers(tiny, bits, group, dense):
    family, path, model = tiny
    ours = Model.from_pretrained(path, bits=bits, threads=2, max_seq=64, group_size=group, dense_bits=dense)
    assert group is None or ours.engine.group_size() == ours.weights.group_size == group
    ids = np.random.default_rng(7).integers(0, model.config.get_text_config().vocab_size, SEQ).tolist()
    got = ours.logits_for(ids)
    fq = fake_quantized(model, bits, ours.weights.group_size, ours.engine.group_size(), ours.dense_bits)
    with torch.no_grad():
        want_fq = fq(torch.tensor([ids])).logits[0].float().numpy()
        want = model(torch.tensor([ids])).logits[0].float().numpy()
    # Per position: a router near-tie may flip one expert choice of one token (a discrete decision, not drift),
    # so up to two of the 32 positions may exceed the bound; the error must not spread past them.
    per = np.linalg.norm(got - want_fq, axis=1) / np.linalg.norm(want_fq, axis=1)
    assert (per > 0.02).sum() <= 2 and np.median(per) <= 0.01, f"{family} INT{bits}: {np.round(per, 3)}"
    assert rel_l2(got, want) <= 1.25 * rel_l2(want_fq, want) + 1e-6

    # Greedy: wherever the reference's top two logits are further apart than the measured error, the token agrees.
    margin = float(np.abs(got - want_fq)[per <= 0.02].max())
    g = ours.generate(ids[:8], max_tokens=16, temperature=0.0, stop_ids=[], stream=False)
    seq = ids[:8] + g.ids
    with torch.no_grad():
        ref_logits = fq(torch.tensor([seq])).logits[0].float().numpy()
    for j, token in enumerate(g.ids):
        row = ref_logits[7 + j]
        top2 = np.sort(row)[-2:]
        if top2[1] - top2[0] > margin:
            assert token == int(row.argmax()), f"{family} INT{bits}: token {j}"
