"""One generation: the sampling settings checked, the prompt prefilled in
blocks, then the native generation loop with stop strings cut from the text
as it streams; the result is a `Generation`."""

from __future__ import annotations

import sys
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from .model_config import UnsupportedModel
from .request_state import reset, reuse_prefix, take_snapshot
from .sampling import check_sampling

if TYPE_CHECKING:
    from .model import Model

# Recent tokens the repeat penalty looks at (llama.cpp's default window).
PENALTY_WINDOW = 64

# What `generate` takes as a prompt: text, or token ids (a list or an array).
Prompt = str | Sequence[int] | np.ndarray
# Where streamed text goes: False (nowhere), True (stdout) or a callable taking each piece.
Sink = bool | Callable[[str], object] | None


@dataclass
class Generation:
    """The result of `Model.generate`, `chat` or `stream`: the generated ids
    and text, why the generation ended ("stop", "length" or None) and its
    timings."""

    prompt_tokens: int
    ids: list[int] = field(default_factory=list)
    text: str = ""
    finish_reason: str | None = None
    prefill_s: float = 0.0
    decode_s: float = 0.0
    # Prompt tokens whose cache rows came from the previous turn (not prefilled again).
    reused_tokens: int = 0
    # Oldest chat messages left out so the conversation fits the cache.
    dropped_messages: int = 0

    @property
    def prefill_tok_s(self) -> float:
        return self.prompt_tokens / self.prefill_s if self.prefill_s > 0 else 0.0

    @property
    def decode_tok_s(self) -> float:
        return len(self.ids) / self.decode_s if self.decode_s > 0 else 0.0

    @property
    def time_to_first_token_s(self) -> float:
        return self.prefill_s + (self.decode_s / len(self.ids) if self.ids else 0.0)


def stop_strings(stop: str | Iterable[str] | None) -> list[str]:
    if stop is None:
        return []
    stops = [stop] if isinstance(stop, str) else list(stop)
    if not all(isinstance(s, str) and s for s in stops):
        raise ValueError(f"stop must be a non-empty string or a list of them, got {stop!r}")
    return stops


class _StopStringFound(Exception):
    """Raised from the token callback to end the native loop at a stop string."""


class StopText:
    """The generated text as it streams, cut at the first stop string. Text
    that may be the start of a stop string is held back from the sink until
    the next piece decides."""

    def __init__(self, stops: list[str], sink: Callable[[str], object] | None) -> None:
        self.stops, self.sink = stops, sink
        self.text, self.sent, self.matched = "", 0, False

    def add(self, piece: str) -> bool:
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

    def _send(self, upto: int) -> None:
        if self.sink and upto > self.sent:
            self.sink(self.text[self.sent:upto])
        self.sent = max(self.sent, upto)

    def finish(self) -> str:
        self._send(len(self.text))
        return self.text


def prompt_ids(model: Model, prompt_or_ids: Prompt) -> list[int]:
    if isinstance(prompt_or_ids, str):
        ids = model.text.encode(prompt_or_ids)
    else:
        ids = [int(t) for t in np.asarray(prompt_or_ids).reshape(-1)]
    if not ids:
        raise ValueError("empty prompt")
    return ids


def _stdout(piece: str) -> None:
    sys.stdout.write(piece)
    sys.stdout.flush()


def generate(model: Model, prompt_or_ids: Prompt, max_tokens: int = 128, temperature: float | None = None,
             top_k: int | None = None, top_p: float | None = None, min_p: float | None = None,
             repeat_penalty: float | None = None, seed: int | None = None, stop: str | Iterable[str] | None = None,
             stop_ids: Iterable[int] | None = None, stream: Sink = False, keep_cache: bool = False) -> Generation:
    """The body of `Model.generate` (documented there)."""
    given = dict(temperature=temperature, top_k=top_k, top_p=top_p, min_p=min_p, repeat_penalty=repeat_penalty)
    settings = {k: model.sampling_defaults[k] if v is None else v for k, v in given.items()}
    sampling = check_sampling(max_tokens=max_tokens, seed=seed, **settings)  # type: ignore[arg-type]
    stops = stop_strings(stop)
    ids = prompt_ids(model, prompt_or_ids)
    model._check_ids(ids)
    if len(ids) - 1 + max_tokens > model.max_seq:
        raise ValueError(f"{len(ids) - 1 + max_tokens} positions exceed max_seq {model.max_seq}")
    request = model.request
    if keep_cache:
        reused = reuse_prefix(request, ids)
    else:
        reset(request)
        reused = 0
    out = Generation(prompt_tokens=len(ids), reused_tokens=reused)
    t0 = time.perf_counter()
    if len(ids) - 1 > request.position:
        model.prefill(ids[request.position:-1])
    if keep_cache:
        take_snapshot(request)
    out.prefill_s = time.perf_counter() - t0
    stop_set = sorted(set(model.text.stop_ids if stop_ids is None else (int(i) for i in stop_ids)))
    sink = _stdout if stream is True else (stream or None)
    text = StopText(stops, sink)

    def on_token(token_id: int, piece: str, finish_reason: str | None) -> None:
        out.ids.append(token_id)
        out.finish_reason = finish_reason
        if text.add(piece):
            out.finish_reason = "stop"
            raise _StopStringFound()

    store = model.store
    extra: dict[str, Any] = {}
    if "seed" in (store.generate_loop.__text_signature__ or ""):
        extra = dict(seed=sampling["seed"], min_p=sampling["min_p"], repeat_penalty=sampling["repeat_penalty"],
                     penalty_ids=ids[-PENALTY_WINDOW:])
    elif sampling["min_p"] or sampling["repeat_penalty"] != 1.0 or sampling["seed"] is not None:
        raise UnsupportedModel("this zelmor build's generate_loop takes no seed, min_p or repeat_penalty")
    t1 = time.perf_counter()
    if max_tokens:
        try:
            store.generate_loop(ids[-1], len(ids) - 1, max_tokens, float(sampling["temperature"]),
                                int(sampling["top_k"]), float(sampling["top_p"]),
                                stop_set, model.text.tokenizer_path, on_token, **extra)
        except _StopStringFound:
            pass
        finally:
            # The last prompt token and every generated one but the last now have cache rows.
            request.cached.extend([ids[-1], *out.ids[:-1]][:len(out.ids)])
            request.position = len(request.cached)
    out.decode_s = time.perf_counter() - t1
    if text.matched:
        out.text = text.finish()
    else:
        text.finish()
        out.text = model.text.decode([t for t in out.ids if t not in stop_set])
    return out
