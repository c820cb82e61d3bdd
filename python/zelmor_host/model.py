"""`Model`: a Hugging Face MoE model directory run on the CPU. The routed
experts go to a `ZelmorEngine`, everything else to a `CpuDecodeStore` whose
decode graph the model configures layer by layer; the model owns the KV
caches, latent caches and linear-attention states of its one request."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field

import numpy as np

from .checkpoint import Checkpoint
from .decode_weights import choose_group_size, store_model_weights
from .model_config import HostModelConfig, UnsupportedModel, load_model_config
from .rope import rope_tables
from .text import ModelText

# What the graph must offer for the whole-model path.
_REQUIRED_METHODS = ("configure_decode", "set_decode_layer_dense", "set_decode_layer_moe", "set_moe_store",
                     "finalize_decode", "set_decode_state", "decode_step", "decode_batch", "generate_loop")


def _addr(a):
    return a.ctypes.data if a is not None else None


def _check_module(zelmor, cfg: HostModelConfig):
    missing = [m for m in _REQUIRED_METHODS if not hasattr(zelmor.CpuDecodeStore, m)]
    if missing:
        raise UnsupportedModel(f"this zelmor build cannot run whole models: CpuDecodeStore lacks {', '.join(missing)}")
    if cfg.n_group > 1 and "n_group" not in (zelmor.CpuDecodeStore.configure_decode.__text_signature__ or ""):
        raise UnsupportedModel(f"{cfg.family}: group-limited routing (n_group={cfg.n_group}) is not supported by "
                               "this zelmor build's configure_decode")
    gqa_args = zelmor.CpuDecodeStore.add_decode_gqa_layer.__text_signature__ or ""
    for flag in ("qk_norm_whole", "qk_norm_after_rope"):
        if cfg.gqa is not None and getattr(cfg.gqa, flag) and flag not in gqa_args:
            raise UnsupportedModel(f"{cfg.family}: this zelmor build's add_decode_gqa_layer lacks {flag}")


def _check_expert_layout(cfg: HostModelConfig, ckpt):
    """Fused expert tensors are read in GPT-OSS's order (gate and up rows
    interleaved); another family's fused tensors hold gate and up as halves."""
    if cfg.family == "gpt_oss":
        return
    fused = f"{cfg.prefix}.layers.{cfg.mlp.index('moe')}.mlp.experts.gate_up_proj" if "moe" in cfg.mlp else None
    if fused and fused in ckpt:
        raise UnsupportedModel(f"{cfg.family}: fused gate_up_proj experts (gate and up as halves) are not read by the "
                               "engine; per-expert gate_proj/up_proj/down_proj tensors are")


@dataclass
class Generation:
    prompt_tokens: int
    ids: list = field(default_factory=list)
    text: str = ""
    finish_reason: str | None = None
    prefill_s: float = 0.0
    decode_s: float = 0.0
    # Prompt tokens whose cache rows came from the previous turn (not prefilled again).
    reused_tokens: int = 0
    # Oldest chat messages left out so the conversation fits the cache.
    dropped_messages: int = 0

    @property
    def prefill_tok_s(self):
        return self.prompt_tokens / self.prefill_s if self.prefill_s > 0 else 0.0

    @property
    def decode_tok_s(self):
        return len(self.ids) / self.decode_s if self.decode_s > 0 else 0.0

    @property
    def time_to_first_token_s(self):
        return self.prefill_s + (self.decode_s / len(self.ids) if self.ids else 0.0)


class Model:
    def __init__(self):
        raise TypeError("use Model.from_pretrained(model_dir, ...)")

    @classmethod
    def from_pretrained(cls, model_dir, bits=4, gguf_path=None, threads=None, max_seq=4096, progress=None):
        """Loads `model_dir`. `progress(label, total)` returns a callable
        advanced by one per stored layer (the CLI passes a progress bar)."""
        if bits not in (4, 8):
            raise ValueError(f"bits must be 4 or 8, got {bits}")
        if max_seq < 1:
            raise ValueError(f"max_seq must be at least 1, got {max_seq}")
        cfg = load_model_config(model_dir)
        text = ModelText(model_dir)
        ckpt = Checkpoint(model_dir)  # reads the index only: shards open when tensors are read
        _check_expert_layout(cfg, ckpt)
        import zelmor  # noqa: PLC0415  (after the cheap checks of the directory)

        _check_module(zelmor, cfg)
        self = object.__new__(cls)
        self.model_dir, self.config, self.text, self.max_seq, self.bits = model_dir, cfg, text, max_seq, bits

        # Shared experts run from the decode store, so the engine need not hold them.
        self.engine = zelmor.ZelmorEngine(parallel=True, num_threads=threads, skip_shared_experts=True)
        group = choose_group_size(cfg)
        self.engine.load(model_dir, group_size=group, num_bits=bits, gguf_path=gguf_path)
        if self.engine.group_size() != group:
            raise UnsupportedModel(f"the experts use group size {self.engine.group_size()}, the decode graph needs {group}")
        self.store = zelmor.CpuDecodeStore(group_size=group, parallel=True, norm_bias_one=cfg.norm_bias_one)
        step = progress("storing weights", cfg.num_layers + 1) if progress else None
        try:
            self.weights = store_model_weights(self.store, cfg, ckpt, bits, step)
        finally:
            ckpt.close()
        self._build_graph()
        self.reset()
        return self

    # ---- graph -------------------------------------------------------------------

    def _build_graph(self):
        cfg, w, s = self.config, self.weights, self.store
        keep = w.keep
        kw = {}
        if cfg.n_group > 1:
            kw = dict(n_group=cfg.n_group, topk_group=cfg.topk_group, topk_method=cfg.topk_method)
        s.configure_decode(cfg.hidden_size, cfg.num_layers, cfg.eps, w.final_norm, w.lm_head, cfg.vocab_size,
                           cfg.topk, cfg.scoring_func, cfg.norm_topk_prob, cfg.routed_scaling_factor,
                           _addr(w.embedding), **kw)
        self.cos, self.sin = rope_tables(cfg.rope, self.max_seq)
        keep.extend((self.cos, self.sin))
        for i, lw in enumerate(w.layers):
            a = lw.attn
            kind = cfg.attention[i]
            if kind == "gqa":
                g = cfg.gqa
                qn, kn = a.get("q_norm"), a.get("k_norm")
                sinks = a.get("sinks")
                s.add_decode_gqa_layer(
                    lw.input_norm, lw.post_attn_norm, a["q"], a["k"], a["v"], a["o"],
                    _addr(qn) or 0, 0 if qn is None else qn.size, _addr(kn) or 0, 0 if kn is None else kn.size,
                    g.gated, g.num_heads, g.num_kv_heads, g.head_dim, g.sm_scale,
                    sinks_ptr=_addr(sinks), sinks_len=0 if sinks is None else sinks.size,
                    sliding_window=cfg.sliding_window[i], qk_norm_whole=g.qk_norm_whole,
                    qk_norm_after_rope=g.qk_norm_after_rope,
                    **{f"{p}_bias_ptr": _addr(a.get(f"{p}_bias")) for p in "qkvo"})
            elif kind == "linear":
                la = cfg.linear
                s.add_decode_la_layer(lw.input_norm, lw.post_attn_norm, a["qkvz"], a["ba"], a["out"],
                                      _addr(a["conv_weight"]), _addr(a["a_log"]), _addr(a["dt_bias"]),
                                      _addr(a["norm_weight"]), la.nk, la.nv, la.dk, la.dv, la.hr, la.kernel_dim,
                                      la.dk ** -0.5)
            else:
                m = cfg.mla
                qa_norm = a.get("q_a_norm")
                s.add_decode_mla_layer(
                    lw.input_norm, lw.post_attn_norm, a["kv_a"], a["o"], a.get("q"), a.get("q_a"), a.get("q_b"),
                    _addr(a["w_kc"]), a["w_kc"].size, _addr(a["w_vc"]), a["w_vc"].size,
                    _addr(a["kv_a_norm"]), a["kv_a_norm"].size, _addr(qa_norm) or 0,
                    0 if qa_norm is None else qa_norm.size, _addr(self.cos), _addr(self.sin), self.cos.size,
                    self.max_seq, m.num_heads, m.kv_lora_rank, m.qk_nope_dim, m.qk_rope_dim, m.v_head_dim,
                    m.sm_scale)
            mlp = lw.mlp
            if mlp["kind"] == "dense":
                s.set_decode_layer_dense(i, mlp["gate"], mlp["up"], mlp["down"])
            else:
                s.set_decode_layer_moe(i, mlp["route"], mlp["moe_layer_idx"], shared_gate_up_wid=mlp.get("shared_gate_up"),
                                       shared_down_wid=mlp.get("shared_down"), shared_gate_wid=mlp.get("shared_gate"))
        if cfg.gqa is not None and "gqa" in cfg.attention:
            s.set_decode_rope(_addr(self.cos), _addr(self.sin), self.cos.shape[1], self.max_seq)
        s.repack_to_tiled()
        s.consolidate_weights_mmap()
        s.set_moe_store(self.engine)
        s.finalize_decode()
        self._allocate_state()

    def _allocate_state(self):
        cfg, n, T = self.config, self.config.num_layers, self.max_seq
        self.state = {}
        ptrs = {k: [0] * n for k in ("k", "v", "conv", "recur", "ckv", "kpe")}

        def own(key, i, shape):
            a = np.zeros(shape, dtype=np.float32)
            self.state[(key, i)] = a
            ptrs[key][i] = a.ctypes.data

        for i, kind in enumerate(cfg.attention):
            if kind == "gqa":
                g = cfg.gqa
                own("k", i, (T, g.num_kv_heads * g.head_dim))
                own("v", i, (T, g.num_kv_heads * g.head_dim))
            elif kind == "linear":
                la = cfg.linear
                own("conv", i, (2 * la.nk * la.dk + la.nv * la.dv, la.kernel_dim))
                own("recur", i, (la.nv, la.dk, la.dv))
            else:
                own("ckv", i, (T, cfg.mla.kv_lora_rank))
                own("kpe", i, (T, cfg.mla.qk_rope_dim))
        self.store.set_decode_state(T, T, ptrs["k"], ptrs["v"], ptrs["conv"], ptrs["recur"],
                                    mla_ckv_ptrs=ptrs["ckv"], mla_kpe_ptrs=ptrs["kpe"])
        self.logits = np.zeros(cfg.vocab_size, dtype=np.float32)

    # ---- running -------------------------------------------------------------------

    def reset(self):
        """Starts a new request: linear-attention states back to zero (KV rows
        are rewritten before they are read)."""
        for (key, _), a in self.state.items():
            if key in ("conv", "recur"):
                a.fill(0.0)
        self.position = 0
        self.cached = []  # the token of every cache row so far, [position]
        self._snapshot = None

    def _check_room(self, n):
        if self.position + n > self.max_seq:
            raise ValueError(f"{self.position + n} positions exceed max_seq {self.max_seq}")

    def _check_ids(self, ids):
        for t in ids:
            if not 0 <= t < self.config.vocab_size:
                raise ValueError(f"token id {t} outside the vocabulary ({self.config.vocab_size})")

    def step(self, token_id):
        """One decode step at the next position; returns the logits (a view
        that the next step overwrites)."""
        token_id = int(token_id)
        self._check_ids([token_id])
        self._check_room(1)
        self.store.decode_step(token_id, self.position, self.logits.ctypes.data)
        self.position += 1
        self.cached.append(token_id)
        return self.logits

    def prefill(self, ids, all_logits=False):
        """The tokens `ids` at the next positions, in blocks through the whole
        model (`decode_batch`). Returns the last token's logits (a view that
        the next call overwrites), or [len][vocab] logits with `all_logits`."""
        ids = [int(t) for t in ids]
        if not ids:
            raise ValueError("empty prompt")
        self._check_ids(ids)
        self._check_room(len(ids))
        out = np.empty((len(ids), self.config.vocab_size), np.float32) if all_logits else self.logits
        self.store.decode_batch(ids, self.position, out.ctypes.data, bool(all_logits))
        self.position += len(ids)
        self.cached.extend(ids)
        return out

    def logits_for(self, ids):
        """Logits after every token of `ids` from a fresh request: [len][vocab]."""
        self.reset()
        return self.prefill(ids, all_logits=True)

    def _ids(self, prompt_or_ids):
        if isinstance(prompt_or_ids, str):
            ids = self.text.encode(prompt_or_ids)
        else:
            ids = [int(t) for t in np.asarray(prompt_or_ids).reshape(-1)]
        if not ids:
            raise ValueError("empty prompt")
        return ids

    def _recurrent_states(self):
        return [(k, a) for k, a in self.state.items() if k[0] in ("conv", "recur")]

    def _reuse_cache(self, ids):
        """Keeps the cache rows of the longest common prefix of the cached
        tokens and ids[:-1] and moves the position there. Linear-attention
        states cannot step back: they are kept only for a whole cached prefix
        or restored from the snapshot taken after the last prompt. Returns
        the number of rows kept."""
        head = ids[:-1]
        n = 0
        for a, b in zip(self.cached, head):
            if a != b:
                break
            n += 1
        if n < len(self.cached) and self._recurrent_states():
            snap = self._snapshot
            if snap is not None and snap[0] <= n:
                n = snap[0]
                for k, a in self._recurrent_states():
                    a[...] = snap[1][k]
            else:
                self.reset()
                return 0
        self.position = n
        del self.cached[n:]
        return n

    def generate(self, prompt_or_ids, max_tokens=128, temperature=0.0, top_k=0, top_p=1.0, stop=None, stream=True,
                 keep_cache=False):
        """Prefill in blocks, then the native generation loop. `stream`:
        True writes text to stdout as it comes, a callable receives each piece,
        False collects only. `keep_cache`: the cache rows of a common prefix
        with the previous request are kept and only the rest is prefilled.
        Returns a `Generation`."""
        ids = self._ids(prompt_or_ids)
        self._check_ids(ids)
        if max_tokens < 0:
            raise ValueError(f"max_tokens must not be negative, got {max_tokens}")
        if len(ids) - 1 + max_tokens > self.max_seq:
            raise ValueError(f"{len(ids) - 1 + max_tokens} positions exceed max_seq {self.max_seq}")
        if keep_cache:
            reused = self._reuse_cache(ids)
        else:
            self.reset()
            reused = 0
        out = Generation(prompt_tokens=len(ids), reused_tokens=reused)
        t0 = time.perf_counter()
        if len(ids) - 1 > self.position:
            self.prefill(ids[self.position:-1])
        if keep_cache and self._recurrent_states():
            self._snapshot = (self.position, {k: a.copy() for k, a in self._recurrent_states()})
        out.prefill_s = time.perf_counter() - t0
        stop_ids = sorted(set(self.text.stop_ids if stop is None else stop))
        sink = (lambda s: (sys.stdout.write(s), sys.stdout.flush())) if stream is True else (stream or None)
        pieces = []

        def on_token(token_id, text, finish_reason):
            out.ids.append(token_id)
            out.finish_reason = finish_reason
            pieces.append(text)
            if sink:
                sink(text)

        t1 = time.perf_counter()
        if max_tokens:
            try:
                self.store.generate_loop(ids[-1], len(ids) - 1, max_tokens, float(temperature), int(top_k),
                                         float(top_p), stop_ids, self.text.tokenizer_path, on_token)
            finally:
                # The last prompt token and every generated one but the last now have cache rows.
                self.cached.extend([ids[-1], *out.ids[:-1]][:len(out.ids)])
                self.position = len(self.cached)
        out.decode_s = time.perf_counter() - t1
        out.text = self.text.decode([t for t in out.ids if t not in stop_ids])
        return out

    def chat(self, messages, max_tokens=128, **kwargs):
        """`generate` on the chat template applied to `messages`, keeping the
        cache rows of the conversation so far: only the new turn is
        prefilled. When the conversation does not fit max_seq with room for
        max_tokens, the oldest messages after a leading system message are
        left out (the count is in the result's `dropped_messages`)."""
        messages = list(messages)
        first = 1 if messages and messages[0].get("role") == "system" else 0
        dropped = 0
        ids = self.text.encode_chat(messages)
        while len(ids) - 1 + max_tokens > self.max_seq and len(messages) - first > 1:
            # A user message and the reply to it leave together.
            n = 2 if len(messages) - first > 2 and messages[first + 1].get("role") == "assistant" else 1
            del messages[first:first + n]
            dropped += n
            ids = self.text.encode_chat(messages)
        if len(ids) - 1 + max_tokens > self.max_seq:
            raise ValueError(f"the last message ({len(ids)} tokens) and max_tokens {max_tokens} exceed max_seq "
                             f"{self.max_seq}")
        out = self.generate(ids, max_tokens=max_tokens, keep_cache=True, **kwargs)
        out.dropped_messages = dropped
        return out
