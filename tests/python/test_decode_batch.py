"""Prompts in blocks (`decode_batch`) against the token-by-token decode step:
the logits of every position and the caches must be bit-identical, for every
layer kind of the decode graph and every family the host runs, across the
64-token block boundary, at one and two pool threads; and chat keeps its
cache rows across turns."""
import os
import subprocess
import sys

import numpy as np
import pytest
from decode_models import KINDS, MAX_SEQ, VOCAB, DecodeModel, addr
from host_models import FAMILY_CONFIGS, write_tiny_model

from zelmor_host.model import Model

HERE = os.path.dirname(__file__)


def stepwise_vs_batched(tmp_path, kind):
    """Returns (token-by-token logits, batched logits, caches of both) for a
    7-token prompt; the batched run is split in two calls at position 3."""
    ids = [5, 17, 3, 90, 41, 41, 8]
    a = DecodeModel(str(tmp_path / "a"), **KINDS[kind])
    b = DecodeModel(str(tmp_path / "b"), **KINDS[kind])
    want = np.stack([a.step(t, p) for p, t in enumerate(ids)])
    got = np.full((len(ids), VOCAB), np.nan, np.float32)
    b.store.decode_batch(ids[:3], 0, addr(got), True)
    b.store.decode_batch(ids[3:], 3, addr(got[3:]), True)
    states = [(da[k], db[k]) for da, db in zip(a.spec, b.spec) for k in ("kc", "vc", "conv", "recur", "ckv", "kpe")
              if k in da]
    return want, got, states


def assert_identical(want, got, states, what):
    assert np.array_equal(want, got), f"{what}: max diff {np.nanmax(np.abs(want - got))}"
    for x, y in states:
        assert np.array_equal(x, y), what


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_batched_graph_equals_decode_steps_bit_for_bit(tmp_path, kind):
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
    want, got, states = stepwise_vs_batched(tmp_path, kind)
    assert_identical(want, got, states, kind)


def test_last_token_logits_and_refusals(tmp_path):
    m = DecodeModel(str(tmp_path), **KINDS["gqa_dense_moe"])
    all_rows = np.zeros((4, VOCAB), np.float32)
    m.store.decode_batch([1, 2, 3, 4], 0, addr(all_rows), True)
    last = np.zeros(VOCAB, np.float32)
    m.store.decode_batch([1, 2, 3, 4], 0, addr(last))
    assert np.array_equal(last, all_rows[-1])
    with pytest.raises(ValueError, match="empty"):
        m.store.decode_batch([], 0, addr(last))
    before = m.spec[0]["kc"].copy()
    with pytest.raises(ValueError, match="token_id 96 out of range"):
        m.store.decode_batch([1, VOCAB], 0, addr(all_rows), True)
    with pytest.raises(ValueError, match="kv_max_seq"):
        m.store.decode_batch([1] * (MAX_SEQ + 1), 0, addr(np.zeros((MAX_SEQ + 1, VOCAB), np.float32)), True)
    with pytest.raises(ValueError, match="output_ptr"):
        m.store.decode_batch([1], 0, 0)
    assert np.array_equal(before, m.spec[0]["kc"]), "a refused call wrote the cache"


@pytest.fixture(scope="module", params=sorted(FAMILY_CONFIGS))
def family_dir(request, tmp_path_factory):
    path = tmp_path_factory.mktemp(request.param)
    write_tiny_model(str(path), request.param)
    return request.param, str(path)


def family_check(family, path, threads, n=80):
    """Batched prefill (crossing the 64-token block) against decode steps."""
    model = Model.from_pretrained(path, bits=4, threads=threads, max_seq=n + 8)
    ids = np.random.default_rng(3).integers(0, model.config.vocab_size, n).tolist()
    model.reset()
    want = np.stack([model.step(t).copy() for t in ids])
    got = model.logits_for(ids)
    assert np.array_equal(want, got), f"{family}: max diff {np.abs(want - got).max()}"


def test_batched_prefill_equals_decode_steps_for_every_family(family_dir):
    family_check(*family_dir, threads=2)


def test_one_pool_thread_gives_the_same_bits(tmp_path):
    # The pool is sized once per process: one thread needs a fresh interpreter.
    families = ("qwen3_next", "deepseek_v3", "gpt_oss")
    code = (f"import zelmor, pathlib\n"
            f"zelmor.ZelmorEngine(num_threads=1)\n"
            f"from test_decode_batch import stepwise_vs_batched, assert_identical, family_check\n"
            f"from host_models import write_tiny_model\n"
            f"base = pathlib.Path({str(tmp_path)!r})\n"
            f"for kind in {sorted(KINDS)!r}:\n"
            f"    for d in ('a', 'b'): (base / kind / d).mkdir(parents=True)\n"
            f"    assert_identical(*stepwise_vs_batched(base / kind, kind), kind)\n"
            f"for fam in {families!r}:\n"
            f"    write_tiny_model(str(base / fam), fam)\n"
            f"    family_check(fam, str(base / fam), threads=1)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.path.join(HERE, "..", "fixtures"),
                                                       os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]


@pytest.mark.parametrize("family", ["qwen3_moe", "qwen3_next"])
def test_chat_prefills_only_the_new_turn(tmp_path, family):
    write_tiny_model(str(tmp_path), family)
    model = Model.from_pretrained(str(tmp_path), bits=4, threads=2, max_seq=256)
    greedy = dict(max_tokens=6, temperature=0.0, stream=False)
    messages = [{"role": "user", "content": "hello world"}]
    first = model.chat(messages, **greedy)
    assert first.reused_tokens == 0
    messages += [{"role": "assistant", "content": first.text}, {"role": "user", "content": "the quick brown fox"}]
    second = model.chat(messages, **greedy)
    # The first prompt's rows are kept (a reply re-tokenized from its text may differ from the generated ids).
    assert second.reused_tokens >= first.prompt_tokens - 1
    fresh = model.generate(model.text.encode_chat(messages), **greedy)
    assert fresh.reused_tokens == 0 and fresh.ids == second.ids, family


def test_chat_leaves_out_oldest_turns_when_the_context_fills(tmp_path):
    write_tiny_model(str(tmp_path), "qwen3_moe")
    model = Model.from_pretrained(str(tmp_path), bits=4, threads=2, max_seq=64)
    messages = [{"role": "system", "content": "numbers"}]
    dropped = 0
    for turn in range(6):
        messages.append({"role": "user", "content": "the quick brown fox jumps over the lazy dog"})
        g = model.chat(messages, max_tokens=8, temperature=0.0, stream=False, stop=[])
        assert len(g.ids) == 8
        del messages[1:1 + g.dropped_messages]
        dropped += g.dropped_messages
        messages.append({"role": "assistant", "content": g.text})
    assert dropped > 0 and messages[0]["role"] == "system"
    with pytest.raises(ValueError, match="exceed max_seq"):
        model.chat([{"role": "user", "content": "hello world " * 40}], max_tokens=8, stream=False)
