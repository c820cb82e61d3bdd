"""generate_batch and generate_loop: stop and length rules, callbacks, and
detokenization with a real tokenizer.json (a small byte-level BPE trained
here, with special tokens and multi-byte characters)."""
import numpy as np
import pytest
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

import zelmor

H, G = 64, 32
TEXT = "the naïve ☃"  # "☃" takes three byte-level tokens
SPECIALS = ["<s>", "</s>"]


def addr(a):
    return a.ctypes.data


@pytest.fixture(scope="module")
def tokenizer_path(tmp_path_factory):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=300, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(["the cat sat on the mat", "a naïve dog", "hello world"], trainer)
    path = tmp_path_factory.mktemp("tok") / "tokenizer.json"
    tok.save(str(path))
    return str(path)


class ChainModel:
    """One layer whose attention and MLP weights are zero, so the logits are
    the LM head times the normalised embedding: embedding row chain[i] points
    at dimension i and LM head row chain[i + 1] reads it, so greedy decoding
    walks the chain."""

    def __init__(self, chain, vocab):
        assert len(set(chain[:-1])) == len(chain) - 1 and len(chain) <= H
        self.keep = []
        self.emb = np.zeros((vocab, H), np.float32)
        lm = np.zeros((vocab, H), np.float32)
        for i, (a, b) in enumerate(zip(chain, chain[1:])):
            self.emb[a, i] = 1.0
            lm[b, i] = 8.0
        s = self.store = zelmor.CpuDecodeStore(group_size=G)
        self.zeros = np.zeros((H, H), np.float32)  # kept alive while it is read
        zero = lambda r, c: s.store_weight_f32(addr(self.zeros), r, c, 4)
        lm_id = s.store_weight_f32(addr(lm), vocab, H, 4)
        self.ones = np.ones(H, np.float32)
        n = s.store_norm_weight(addr(self.ones), H)
        s.configure_decode(H, 1, 1e-6, n, lm_id, vocab, 1, 0, False, 1.0, addr(self.emb))
        s.add_decode_gqa_layer(n, n, zero(32, H), zero(16, H), zero(16, H), zero(H, 32), 0, 0, 0, 0, False, 2, 1, 16,
                               0.25)
        s.set_decode_layer_dense(0, zero(32, H), zero(32, H), zero(H, 32))
        s.finalize_decode()
        self.kc, self.vc = np.zeros((64, 16), np.float32), np.zeros((64, 16), np.float32)
        s.set_decode_state(0, 64, [addr(self.kc)], [addr(self.vc)], [0], [0])


def loop(m, first, max_tokens, stop, path, **kw):
    calls = []
    n = m.store.generate_loop(first, 0, max_tokens, kw.get("temperature", 0.0), kw.get("top_k", 0), 1.0, stop, path,
                              lambda *a: calls.append(a))
    return n, calls


def test_loop_streams_whole_characters_and_skips_specials(tokenizer_path):
    tok = Tokenizer.from_file(tokenizer_path)
    ids = tok.encode(TEXT).ids
    s_id, e_id = (tok.token_to_id(t) for t in SPECIALS)
    body = ids[:3] + [s_id] + ids[3:]
    assert len(set(body)) == len(body), "the chain needs distinct tokens"
    # some character of the text takes more than one byte-level token
    assert any("\ufffd" in tok.decode([i]) for i in ids)
    first = next(i for i in range(tok.get_vocab_size()) if i not in body + [e_id])
    m = ChainModel([first] + body + [e_id], tok.get_vocab_size())
    n, calls = loop(m, first, 100, [e_id], tokenizer_path)
    assert n == len(body) + 1 == len(calls)
    assert [c[0] for c in calls] == body + [e_id]
    texts = [c[1] for c in calls]
    assert "".join(texts) == TEXT
    assert not any("\ufffd" in t for t in texts)
    assert texts[3] == ""  # the special token
    assert [c[2] for c in calls] == [None] * len(body) + ["stop"]


def test_stop_and_length_rules(tokenizer_path):
    m = ChainModel(list(range(10, 20)), 300)
    assert m.store.generate_batch(10, 0, 0, 0.0, 0, 1.0, []) == []
    assert loop(m, 10, 0, [], tokenizer_path) == (0, [])
    assert m.store.generate_batch(10, 0, 4, 0.0, 0, 1.0, []) == [11, 12, 13, 14]
    assert m.store.generate_batch(10, 0, 9, 0.0, 0, 1.0, [13, 99]) == [11, 12, 13]
    assert m.store.generate_batch(10, 0, 9, 0.0, 0, 1.0, [11]) == [11]
    n, calls = loop(m, 10, 3, [], tokenizer_path)
    assert n == 3 and [c[2] for c in calls] == [None, None, "length"]
    n, calls = loop(m, 10, 5, [11], tokenizer_path)
    assert n == 1 and calls[0][0] == 11 and calls[0][2] == "stop"
    # top-k 1 at any temperature is the greedy walk
    assert m.store.generate_batch(10, 0, 4, 1.3, 1, 0.9, []) == [11, 12, 13, 14]


def test_callback_errors_and_bad_tokenizer(tokenizer_path, tmp_path):
    m = ChainModel(list(range(10, 20)), 300)

    def boom(token, text, reason):
        if token == 12:
            raise KeyError("stop here")
    with pytest.raises(KeyError, match="stop here"):
        m.store.generate_loop(10, 0, 5, 0.0, 0, 1.0, [], tokenizer_path, boom)
    with pytest.raises(TypeError):
        m.store.generate_loop(10, 0, 5, 0.0, 0, 1.0, [], tokenizer_path, 42)
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    for path in (str(tmp_path / "missing.json"), str(bad)):
        with pytest.raises(RuntimeError, match=f"Failed to load tokenizer {path}: "):
            m.store.generate_loop(10, 0, 5, 0.0, 0, 1.0, [], path, lambda *a: None)
    # the failed loads ran no step: the cache is untouched
    assert not m.kc.any()


def test_callback_cannot_reenter_the_store(tokenizer_path):
    m = ChainModel(list(range(10, 20)), 300)
    with pytest.raises(RuntimeError, match="Already borrowed"):
        m.store.generate_loop(10, 0, 5, 0.0, 0, 1.0, [], tokenizer_path,
                              lambda *a: m.store.generate_batch(10, 0, 1, 0.0, 0, 1.0, []))
