"""`Model`: a Hugging Face MoE model directory run on the CPU. The routed
experts go to a `ZelmorEngine`, everything else to a `CpuDecodeStore` whose
decode graph the model configures layer by layer; the model owns the KV
caches, latent caches and linear-attention states of its one request. The
work lives in the modules named for it: model_load, decode_graph,
request_state, generation, chat and streaming."""

from __future__ import annotations

import os
from collections.abc import Generator, Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from . import request_state
from .chat import Message, fit_conversation
from .decode_graph import build_graph
from .generation import Generation, Prompt, Sink, generate
from .load_errors import ModelLoadError, explain_load_failure
from .model_config import HostModelConfig
from .checkpoint import Checkpoint
from .gguf_checkpoint import GgufCheckpoint
from .gguf_model_dir import is_gguf_ref, prepare_gguf_model
from .model_dir import resolve_model
from .model_load import Clock, Progress, check_arguments, check_module, load_experts, prepare, store_weights
from .request_state import KV_DTYPES, RequestState, allocate_request, state_bytes
from .streaming import StreamWorker, check_not_streaming, stream
from .text import ModelText

__all__ = ["KV_DTYPES", "Generation", "Model", "ModelLoadError", "state_bytes"]


class Model:
    """A Hugging Face MoE model run on the CPU, made by `Model.from_pretrained`.

    It serves one request at a time: `generate` (text or token ids in, a
    `Generation` out), `chat` (a conversation on the model's chat template,
    reusing the cache rows of the turns so far), `stream` (the same as an
    iterator of text pieces), and the lower-level `prefill`, `step`,
    `logits_for` and `reset`. `close()` (or leaving a `with` block) frees
    the engine, the decode store and the caches.

        with Model.from_pretrained("/models/Qwen3-30B-A3B") as m:
            print(m.generate("The capital of France is", max_tokens=16).text)
    """

    def __init__(self) -> None:
        raise TypeError("use Model.from_pretrained(model_dir, ...)")

    model_dir: str
    config: HostModelConfig
    text: ModelText
    max_seq: int
    bits: int
    group_size: int
    dense_bits: dict[str, int]
    kv_dtype: str
    engine: Any
    store: Any
    weights: Any
    cos: npt.NDArray[np.float32]
    sin: npt.NDArray[np.float32]
    request: RequestState
    load_phases: dict[str, float]
    load_phases_cpu: dict[str, float]
    # What generate() uses for the sampling settings left at None (from generation_config.json).
    sampling_defaults: dict[str, float | int]
    _stream_worker: StreamWorker | None = None
    _closed: bool = False

    @classmethod
    def from_pretrained(cls, model: str | os.PathLike[str], bits: int = 4, gguf_path: str | None = None,
                        threads: int | None = None, max_seq: int = 4096, progress: Progress | None = None,
                        chat: bool = False, build_marlin: bool = False, group_size: int | None = None,
                        dense_bits: int | dict[str, int] | None = None, kv_dtype: str = "f32") -> Model:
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
        each row rounded once when written). A model whose files cannot be
        loaded raises `ModelLoadError` (a ValueError), one line naming the file
        and what is wrong with it."""
        widths = check_arguments(bits, threads, max_seq, dense_bits, kv_dtype)
        model = os.fspath(model)
        if gguf_path is not None and is_gguf_ref(model):
            raise ValueError(f"{model}: a GGUF file runs alone, without gguf_path")
        where = model
        try:
            # A GGUF file alone runs from a folder derived from its metadata.
            gguf_alone = prepare_gguf_model(model) if is_gguf_ref(model) else None
            model_dir = gguf_alone.model_dir if gguf_alone else resolve_model(model)
            where = model_dir
            return cls._load(model_dir, bits, gguf_alone.path if gguf_alone else gguf_path, threads, max_seq,
                             progress, chat, build_marlin, group_size, widths, kv_dtype,
                             gguf_alone.checkpoint() if gguf_alone else None)
        except (ModelLoadError, ImportError, MemoryError):
            raise
        except Exception as e:  # noqa: BLE001  (whatever the readers raise: one type, naming the file)
            raise ModelLoadError(explain_load_failure(e, where)) from e

    @classmethod
    def _load(cls, model_dir: str, bits: int, gguf_path: str | None, threads: int | None, max_seq: int,
              progress: Progress | None, chat: bool, build_marlin: bool, group_size: int | None,
              widths: dict[str, int], kv_dtype: str,
              checkpoint: Checkpoint | GgufCheckpoint | None) -> Model:
        p = prepare(model_dir, bits, gguf_path, max_seq, chat, group_size, kv_dtype, checkpoint)
        import zelmor  # noqa: PLC0415  (after the cheap checks of the directory)

        check_module(zelmor, p.config)
        self = object.__new__(cls)
        self.model_dir, self.config, self.text, self.max_seq, self.bits = p.model_dir, p.config, p.text, max_seq, bits
        self.group_size, self.dense_bits, self.kv_dtype = p.group_size, widths, kv_dtype
        self.sampling_defaults = p.sampling_defaults
        clock = Clock()
        self.engine = load_experts(zelmor, p, bits, gguf_path, threads, progress, build_marlin)
        clock.lap("experts")
        self.store = zelmor.CpuDecodeStore(group_size=p.group_size, parallel=True, norm_bias_one=p.config.norm_bias_one)
        self.weights = store_weights(self.store, p, widths, progress)
        clock.lap("decode weights")
        self.cos, self.sin = build_graph(self.store, self.engine, self.config, self.weights, max_seq)
        self.request = allocate_request(self.store, self.config, max_seq, kv_dtype)
        clock.lap("graph")
        # Seconds of each start-up phase (wall, then CPU of every thread), for benches and logs.
        self.load_phases, self.load_phases_cpu = clock.wall, clock.cpu
        return self

    # ---- the request's caches --------------------------------------------------

    @property
    def state(self) -> dict[tuple[str, int], npt.NDArray[Any]]:
        """The caches and states of every layer, by (kind, layer)."""
        return self.request.arrays

    @property
    def logits(self) -> npt.NDArray[np.float32]:
        return self.request.logits

    @property
    def position(self) -> int:
        """The next position to decode (the number of cache rows in use)."""
        return self.request.position

    @property
    def cached(self) -> list[int]:
        """The token of every cache row in use."""
        return self.request.cached

    def reset(self) -> None:
        """Starts a new request: linear-attention states back to zero (KV rows
        are rewritten before they are read)."""
        self._check_usable()
        request_state.reset(self.request)

    def _check_usable(self) -> None:
        if self._closed:
            raise RuntimeError("this model is closed")
        check_not_streaming(self)

    def _check_room(self, n: int) -> None:
        if self.request.position + n > self.max_seq:
            raise ValueError(f"{self.request.position + n} positions exceed max_seq {self.max_seq}")

    def _check_ids(self, ids: Iterable[int]) -> None:
        for t in ids:
            if not 0 <= t < self.config.vocab_size:
                raise ValueError(f"token id {t} outside the vocabulary ({self.config.vocab_size})")

    # ---- running -----------------------------------------------------------------

    def step(self, token_id: int) -> npt.NDArray[np.float32]:
        """One decode step at the next position; returns the logits (a view
        that the next step overwrites)."""
        self._check_usable()
        token_id = int(token_id)
        self._check_ids([token_id])
        self._check_room(1)
        r = self.request
        self.store.decode_step(token_id, r.position, r.logits.ctypes.data)
        r.position += 1
        r.cached.append(token_id)
        return r.logits

    def prefill(self, ids: Iterable[int], all_logits: bool = False) -> npt.NDArray[np.float32]:
        """The tokens `ids` at the next positions, in blocks through the whole
        model (`decode_batch`). Returns the last token's logits (a view that
        the next call overwrites), or [len][vocab] logits with `all_logits`."""
        self._check_usable()
        ids = [int(t) for t in ids]
        if not ids:
            raise ValueError("empty prompt")
        self._check_ids(ids)
        self._check_room(len(ids))
        r = self.request
        out = np.empty((len(ids), self.config.vocab_size), np.float32) if all_logits else r.logits
        self.store.decode_batch(ids, r.position, out.ctypes.data, bool(all_logits))
        r.position += len(ids)
        r.cached.extend(ids)
        return out

    def logits_for(self, ids: Iterable[int]) -> npt.NDArray[np.float32]:
        """Logits after every token of `ids` from a fresh request: [len][vocab]."""
        self.reset()
        return self.prefill(ids, all_logits=True)

    def generate(self, prompt_or_ids: Prompt, max_tokens: int = 128, temperature: float | None = None,
                 top_k: int | None = None, top_p: float | None = None, min_p: float | None = None,
                 repeat_penalty: float | None = None, seed: int | None = None,
                 stop: str | Iterable[str] | None = None, stop_ids: Iterable[int] | None = None, stream: Sink = False,
                 keep_cache: bool = False) -> Generation:
        """Prefill in blocks, then the native generation loop. Returns a
        `Generation`. The sampling settings left at None take the model's
        defaults (`sampling_defaults`: its generation_config.json as
        transformers reads it; greedy without one): `temperature` (0:
        greedy), `top_k` (0: no limit), `top_p`, `min_p`, `repeat_penalty`
        (1: off). `stop`: strings that end the text (not included);
        `stop_ids`: token ids that end it (default: the model's end tokens).
        `seed`: an int for reproducible sampling (default: from the clock).
        `stream`: False collects only, a callable receives each piece of text
        as it comes, True writes it to stdout. `keep_cache`: the cache rows of
        a common prefix with the previous request are kept and only the rest
        is prefilled."""
        self._check_usable()
        return generate(self, prompt_or_ids, max_tokens=max_tokens, temperature=temperature, top_k=top_k,
                        top_p=top_p, min_p=min_p, repeat_penalty=repeat_penalty, seed=seed, stop=stop,
                        stop_ids=stop_ids, stream=stream, keep_cache=keep_cache)

    def chat(self, messages: Iterable[Message], max_tokens: int = 128, **kwargs: Any) -> Generation:
        """`generate` on the chat template applied to `messages` (a list of
        {"role", "content"} dicts, as for transformers' apply_chat_template), keeping the
        cache rows of the conversation so far: only the new turn is
        prefilled. When the conversation does not fit max_seq with room for
        max_tokens, the oldest messages after a leading system message are
        left out (the count is in the result's `dropped_messages`)."""
        self._check_usable()
        ids, dropped = fit_conversation(self.text, messages, max_tokens, self.max_seq)
        out = self.generate(ids, max_tokens=max_tokens, keep_cache=True, **kwargs)
        out.dropped_messages = dropped
        return out

    def stream(self, prompt_or_ids: Prompt, **kwargs: Any) -> Generator[str, None, Generation]:
        """`generate` as an iterator of text pieces, each handed out as soon as
        it is decoded; the `Generation` is the iterator's return value
        (StopIteration.value). Leaving the loop early, closing the iterator,
        dropping it or leaving the interpreter ends the generation. While it
        generates, every other call on the model raises RuntimeError."""
        self._check_usable()
        return stream(self, prompt_or_ids, **kwargs)

    def close(self) -> None:
        """Ends an open stream and frees the engine, the decode store and the
        caches; the model can no longer be used. Closing twice is harmless."""
        if self._closed:
            return
        worker = self._stream_worker
        if worker is not None:
            worker.close()
        self._closed = True
        # The graph holds the caches' addresses: the store goes first.
        self.store = None
        self.engine = None
        del self.request, self.weights, self.cos, self.sin

    def __enter__(self) -> Model:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
