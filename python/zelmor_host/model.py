"""`Model`: a Hugging Face MoE model directory run on the CPU. The routed
experts go to a `ZelmorEngine`, everything else to a `CpuDecodeStore` whose
decode graph the model configures layer by layer; the model owns the KV
caches, latent caches and linear-attention states of its one request."""

from __future__ import annotations

import os
import queue
import sys
import threading
import time
from dataclasses import dataclass, field

import numpy as np

from .checkpoint import Checkpoint
from .gguf_model_dir import is_gguf_ref, prepare_gguf_model
from .decode_weights import GGUF_BLOCK, PRESETS, check_group_size, choose_group_size, load_model_weights, role_bits
from .model_config import HostModelConfig, UnsupportedModel, load_model_config
from .model_dir import check_model_files, check_regular, read_json, resolve_model
from .rope import rope_tables
from .text import ModelText, check_config_stop_ids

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
    if cfg.no_rope and " rope=" not in gqa_args:  # not qk_norm_after_rope=
        raise UnsupportedModel(f"{cfg.family}: this zelmor build's add_decode_gqa_layer lacks rope (no-rope layers)")
    for flag in ("qk_norm_whole", "qk_norm_after_rope"):
        if cfg.gqa is not None and getattr(cfg.gqa, flag) and flag not in gqa_args:
            raise UnsupportedModel(f"{cfg.family}: this zelmor build's add_decode_gqa_layer lacks {flag}")


# Recent tokens the repeat penalty looks at (llama.cpp's default window).
_PENALTY_WINDOW = 64


def check_sampling(max_tokens=0, temperature=0.0, top_k=0, top_p=1.0, min_p=0.0, repeat_penalty=1.0, seed=None):
    """The sampling settings, range-checked (ValueError names the bad one)."""
    def number(name, v, ok, what):
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v != v or not ok(v):
            raise ValueError(f"{name} must be {what}, got {v!r}")
        return v

    def integer(name, v, ok, what):
        if isinstance(v, bool) or not isinstance(v, int) or not ok(v):
            raise ValueError(f"{name} must be {what}, got {v!r}")
        return v

    integer("max_tokens", max_tokens, lambda v: v >= 0, "an integer >= 0")
    number("temperature", temperature, lambda v: 0 <= v < float("inf"), "a finite number >= 0")
    integer("top_k", top_k, lambda v: v >= 0, "an integer >= 0 (0: no limit)")
    number("top_p", top_p, lambda v: 0 < v <= 1, "in (0, 1]")
    number("min_p", min_p, lambda v: 0 <= v <= 1, "in [0, 1]")
    number("repeat_penalty", repeat_penalty, lambda v: 0 < v < float("inf"), "a finite number > 0 (1: off)")
    if seed is not None:
        integer("seed", seed, lambda v: 0 <= v < 2 ** 64, "an integer in [0, 2^64)")
    return dict(max_tokens=max_tokens, temperature=temperature, top_k=top_k, top_p=top_p, min_p=min_p,
                repeat_penalty=repeat_penalty, seed=seed)


def _stop_strings(stop):
    if stop is None:
        return []
    stops = [stop] if isinstance(stop, str) else list(stop)
    if not all(isinstance(s, str) and s for s in stops):
        raise ValueError(f"stop must be a non-empty string or a list of them, got {stop!r}")
    return stops


class _StreamClosed(Exception):
    """The consumer of `Model.stream` went away: the generation ends."""


class _StopStringFound(Exception):
    """Raised from the token callback to end the native loop at a stop string."""


class _StopText:
    """The generated text as it streams, cut at the first stop string. Text
    that may be the start of a stop string is held back from the sink until
    the next piece decides."""

    def __init__(self, stops, sink):
        self.stops, self.sink = stops, sink
        self.text, self.sent, self.matched = "", 0, False

    def add(self, piece):
        self.text += piece
        if self.stops:
            cut = min((i for i in (self.text.find(s) for s in self.stops) if i >= 0), default=-1)
            if cut >= 0:
                self.text, self.matched = self.text[:cut], True
                self._send(cut)
                return True
        hold = max((n for s in self.stops for n in range(1, len(s)) if self.text.endswith(s[:n])), default=0)
        self._send(len(self.text) - hold)
        return False

    def _send(self, upto):
        if self.sink and upto > self.sent:
            self.sink(self.text[self.sent:upto])
        self.sent = max(self.sent, upto)

    def finish(self):
        self._send(len(self.text))
        return self.text


def _load_takes(zelmor, name):
    return name in (zelmor.ZelmorEngine.load.__text_signature__ or "")


# Element types of the GQA and MLA caches: numpy storage type and bytes.
KV_DTYPES = {"f32": np.float32, "bf16": np.uint16, "f16": np.uint16}


def state_bytes(cfg: HostModelConfig, max_seq, kv_dtype="f32"):
    """Bytes of the KV caches, latent caches and linear-attention states for `max_seq` positions."""
    total, elem = 0, np.dtype(KV_DTYPES[kv_dtype]).itemsize
    for kind in cfg.attention:
        if kind == "gqa":
            total += 2 * max_seq * cfg.gqa.num_kv_heads * cfg.gqa.head_dim * elem
        elif kind == "linear":
            la = cfg.linear
            total += ((2 * la.nk * la.dk + la.nv * la.dv) * la.kernel_dim + la.nv * la.dk * la.dv) * 4
        else:
            total += max_seq * (cfg.mla.kv_lora_rank + cfg.mla.qk_rope_dim) * elem
    return total


def _available_bytes():
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


# Sizes a config.json must give as positive integers when it gives them at all.
_POSITIVE_KEYS = ("hidden_size", "num_hidden_layers", "vocab_size", "num_attention_heads", "num_key_value_heads",
                  "head_dim", "moe_intermediate_size", "num_experts_per_tok")


def check_positive_sizes(config):
    inner = config.get("text_config") if isinstance(config.get("text_config"), dict) else config
    for key in _POSITIVE_KEYS:
        v = inner.get(key)
        if v is not None and (isinstance(v, bool) or not isinstance(v, int) or v <= 0):
            raise UnsupportedModel(f"config.json: {key} must be positive, got {v!r}")


def check_sizes(cfg: HostModelConfig):
    """The sizes every buffer and kernel is made from: positive, and top-k within the experts."""
    for name in ("hidden_size", "num_layers", "vocab_size", "num_experts", "topk", "moe_intermediate_size"):
        if getattr(cfg, name) <= 0:
            raise UnsupportedModel(f"config.json: {name} must be positive, got {getattr(cfg, name)}")
    if cfg.topk > cfg.num_experts:
        raise UnsupportedModel(f"config.json: {cfg.topk} experts per token, but only {cfg.num_experts} experts")


def check_max_seq(cfg: HostModelConfig, max_seq, kv_dtype="f32"):
    """`max_seq` within the model's positions and the machine's memory."""
    if cfg.max_position_embeddings and max_seq > cfg.max_position_embeddings:
        raise ValueError(f"max_seq {max_seq} exceeds the model's max_position_embeddings "
                         f"{cfg.max_position_embeddings}")
    need, avail = state_bytes(cfg, max_seq, kv_dtype), _available_bytes()
    if avail is not None and need > avail:
        raise ValueError(f"max_seq {max_seq} needs {need / 2**30:.1f} GiB of caches, "
                         f"{avail / 2**30:.1f} GiB of memory is available")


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
    def from_pretrained(cls, model, bits=4, gguf_path=None, threads=None, max_seq=4096, progress=None, chat=False,
                        build_marlin=False, group_size=None, dense_bits=None, kv_dtype="f32"):
        """Loads `model`: a Hugging Face model directory, a repo id already in
        the local Hugging Face cache, or a GGUF file alone (a path ending in
        .gguf, or `org/repo:QUANT` from the local cache). Every check that can fail (files, family,
        tokenizer, `max_seq`, the chat template when `chat`) runs before any
        cache is built. `progress(label, done, total)` is called as caches are
        built and weights stored (the CLI draws a bar). The host runs on the
        CPU only, so the GPU (Marlin) cache is not built unless `build_marlin`.
        `bits` is the routed experts' width; `group_size` their quantization
        group (shared by the decode store, whose activations the graph
        quantizes at the same size) and `dense_bits` the width of every
        decode-store matrix (or {"attention"|"mlp"|"lm_head": width}); left
        at None, both follow the preset of `bits` (PRESETS). `kv_dtype`: element
        type of the attention caches, "f32", "bf16" or "f16" (half the bytes;
        each row rounded once when written)."""
        if isinstance(bits, bool) or bits not in (4, 8):
            raise ValueError(f"bits must be 4 or 8, got {bits}")
        if kv_dtype not in KV_DTYPES:
            raise ValueError(f"kv_dtype must be one of {', '.join(KV_DTYPES)}, got {kv_dtype!r}")
        preset = PRESETS[bits]
        widths = role_bits(bits, preset["dense_bits"] if dense_bits is None else dense_bits)
        if isinstance(max_seq, bool) or not isinstance(max_seq, int) or max_seq < 1:
            raise ValueError(f"max_seq must be a positive integer, got {max_seq!r}")
        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
            raise ValueError(f"threads must be a positive integer, got {threads!r}")
        gguf_alone = None
        if gguf_path is None and is_gguf_ref(model):  # a GGUF file alone: a folder derived from its metadata
            gguf_alone = prepare_gguf_model(model)
            model, gguf_path = gguf_alone.model_dir, gguf_alone.path
        elif is_gguf_ref(model):
            raise ValueError(f"{model}: a GGUF file runs alone, without gguf_path")
        model_dir = resolve_model(model)
        check_model_files(model_dir)
        raw = read_json(os.path.join(model_dir, "config.json"))
        check_config_stop_ids(raw)
        check_positive_sizes(raw)
        cfg = load_model_config(model_dir)
        check_sizes(cfg)
        check_max_seq(cfg, max_seq, kv_dtype)
        if gguf_path is not None:
            cfg.expert_block = GGUF_BLOCK  # the experts convert at the file's block size
        group = (choose_group_size(cfg, at_most=preset["group_size"]) if group_size is None
                 else check_group_size(cfg, group_size))
        text = ModelText(model_dir)
        if chat:
            text.check_chat_template()
        if gguf_path is not None:
            check_regular(gguf_path)
            if not os.path.isfile(gguf_path):
                raise UnsupportedModel(f"no such GGUF file: {gguf_path}")
        # Reads the index only: shards open when tensors are read.
        ckpt = gguf_alone.checkpoint() if gguf_alone else Checkpoint(model_dir)
        import zelmor  # noqa: PLC0415  (after the cheap checks of the directory)

        _check_module(zelmor, cfg)
        self = object.__new__(cls)
        self.model_dir, self.config, self.text, self.max_seq, self.bits = model_dir, cfg, text, max_seq, bits
        self.group_size, self.dense_bits, self.kv_dtype = group, widths, kv_dtype

        # Shared experts run from the decode store, so the engine need not hold them.
        self.engine = zelmor.ZelmorEngine(parallel=True, num_threads=threads, skip_shared_experts=True)
        load_kw = {}
        if _load_takes(zelmor, "build_marlin"):
            load_kw["build_marlin"] = build_marlin
        if progress is not None and _load_takes(zelmor, "progress"):
            load_kw["progress"] = progress
        t0, c0 = time.perf_counter(), time.process_time()
        self.engine.load(model_dir, group_size=group, num_bits=bits, gguf_path=gguf_path, **load_kw)
        t1, c1 = time.perf_counter(), time.process_time()
        if self.engine.group_size() != group:
            raise UnsupportedModel(f"the experts use group size {self.engine.group_size()}, the decode graph needs {group}")
        self.store = zelmor.CpuDecodeStore(group_size=group, parallel=True, norm_bias_one=cfg.norm_bias_one)
        step = None
        if progress:
            total, done = cfg.num_layers + 1, [0]

            def step(n):
                done[0] += n
                progress("storing weights", done[0], total)
        try:
            self.weights = load_model_weights(self.store, cfg, ckpt, widths, model_dir, step, group_size=group)
        finally:
            ckpt.close()
        t2, c2 = time.perf_counter(), time.process_time()
        self._build_graph()
        # Seconds of each start-up phase (wall, then CPU of every thread), for benches and logs.
        t3, c3 = time.perf_counter(), time.process_time()
        self.load_phases = {"experts": t1 - t0, "decode weights": t2 - t1, "graph": t3 - t2}
        self.load_phases_cpu = {"experts": c1 - c0, "decode weights": c2 - c1, "graph": c3 - c2}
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
                    qk_norm_after_rope=g.qk_norm_after_rope, **({"rope": False} if i in cfg.no_rope else {}),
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
            a = np.zeros(shape, dtype=KV_DTYPES[self.kv_dtype] if key in ("k", "v", "ckv", "kpe") else np.float32)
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
                                    mla_ckv_ptrs=ptrs["ckv"], mla_kpe_ptrs=ptrs["kpe"], kv_dtype=self.kv_dtype)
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

    def generate(self, prompt_or_ids, max_tokens=128, temperature=0.0, top_k=0, top_p=1.0, min_p=0.0,
                 repeat_penalty=1.0, seed=None, stop=None, stop_ids=None, stream=False, keep_cache=False):
        """Prefill in blocks, then the native generation loop. Returns a
        `Generation`. `stop`: strings that end the text (not included);
        `stop_ids`: token ids that end it (default: the model's end tokens).
        `seed`: an int for reproducible sampling (default: from the clock).
        `stream`: False collects only, a callable receives each piece of text
        as it comes, True writes it to stdout. `keep_cache`: the cache rows of
        a common prefix with the previous request are kept and only the rest
        is prefilled."""
        sampling = check_sampling(max_tokens=max_tokens, temperature=temperature, top_k=top_k, top_p=top_p,
                                  min_p=min_p, repeat_penalty=repeat_penalty, seed=seed)
        stops = _stop_strings(stop)
        ids = self._ids(prompt_or_ids)
        self._check_ids(ids)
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
        stop_ids = sorted(set(self.text.stop_ids if stop_ids is None else (int(i) for i in stop_ids)))
        sink = (lambda s: (sys.stdout.write(s), sys.stdout.flush())) if stream is True else (stream or None)
        text = _StopText(stops, sink)

        def on_token(token_id, piece, finish_reason):
            out.ids.append(token_id)
            out.finish_reason = finish_reason
            if text.add(piece):
                out.finish_reason = "stop"
                raise _StopStringFound()

        extra = {}
        if "seed" in (self.store.generate_loop.__text_signature__ or ""):
            extra = dict(seed=sampling["seed"], min_p=sampling["min_p"], repeat_penalty=sampling["repeat_penalty"],
                         penalty_ids=ids[-_PENALTY_WINDOW:])
        elif sampling["min_p"] or sampling["repeat_penalty"] != 1.0 or sampling["seed"] is not None:
            raise UnsupportedModel("this zelmor build's generate_loop takes no seed, min_p or repeat_penalty")
        t1 = time.perf_counter()
        if max_tokens:
            try:
                self.store.generate_loop(ids[-1], len(ids) - 1, max_tokens, float(temperature), int(top_k),
                                         float(top_p), stop_ids, self.text.tokenizer_path, on_token, **extra)
            except _StopStringFound:
                pass
            finally:
                # The last prompt token and every generated one but the last now have cache rows.
                self.cached.extend([ids[-1], *out.ids[:-1]][:len(out.ids)])
                self.position = len(self.cached)
        out.decode_s = time.perf_counter() - t1
        if text.matched:
            out.text = text.finish()
        else:
            text.finish()
            out.text = self.text.decode([t for t in out.ids if t not in stop_ids])
        return out

    def chat(self, messages, max_tokens=128, **kwargs):
        """`generate` on the chat template applied to `messages` (a list of
        {"role", "content"} dicts, as for transformers' apply_chat_template), keeping the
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

    def stream(self, prompt_or_ids, **kwargs):
        """`generate` as an iterator of text pieces, each handed out as soon as
        it is decoded; the `Generation` is the iterator's return value
        (StopIteration.value). Leaving the loop early ends the generation."""
        pieces = queue.Queue(maxsize=1)
        closed = threading.Event()
        finished = object()

        def put(item):
            while not closed.is_set():
                try:
                    pieces.put(item, timeout=0.05)
                    return
                except queue.Full:
                    continue
            raise _StreamClosed()

        def run():
            try:
                outcome = (True, self.generate(prompt_or_ids, stream=put, **kwargs))
            except BaseException as e:  # noqa: BLE001  (handed to the consumer)
                outcome = (False, e)
            try:
                put((finished, outcome))
            except _StreamClosed:
                pass

        worker = threading.Thread(target=run, name="zelmor-host-stream", daemon=True)
        worker.start()
        try:
            while True:
                item = pieces.get()
                if isinstance(item, tuple) and item and item[0] is finished:
                    ok, value = item[1]
                    if not ok:
                        raise value
                    return value
                yield item
        finally:
            closed.set()
            worker.join()
