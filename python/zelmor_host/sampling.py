"""Sampling settings: their ranges, and the defaults a model's
`generation_config.json` gives them, read as transformers reads it (without
`do_sample: true` generation is greedy; with it, transformers' own defaults
fill what the file leaves out). Light: the commands' --help reads it."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from .model_config import UnsupportedModel

# The settings a command line or a call may leave to the model, and their values without a generation_config.json.
GREEDY: dict[str, float | int] = {"temperature": 0.0, "top_k": 0, "top_p": 1.0, "min_p": 0.0, "repeat_penalty": 1.0}

# Our name, the generation_config.json key, transformers' default when sampling, and the value of an
# explicit null (transformers then leaves that filter out).
_KEYS = (("temperature", "temperature", 1.0, 1.0), ("top_k", "top_k", 50, 0), ("top_p", "top_p", 1.0, 1.0),
         ("min_p", "min_p", 0.0, 0.0))


def check_sampling(max_tokens: int = 0, temperature: float = 0.0, top_k: int = 0, top_p: float = 1.0,
                   min_p: float = 0.0, repeat_penalty: float = 1.0, seed: int | None = None) -> dict[str, Any]:
    """The sampling settings, range-checked (ValueError names the bad one)."""
    def number(name: str, v: object, ok: Callable[[float], bool], what: str) -> None:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v != v or not ok(v):
            raise ValueError(f"{name} must be {what}, got {v!r}")

    def integer(name: str, v: object, ok: Callable[[int], bool], what: str) -> None:
        if isinstance(v, bool) or not isinstance(v, int) or not ok(v):
            raise ValueError(f"{name} must be {what}, got {v!r}")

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


def sampling_defaults(generation: dict[str, Any]) -> dict[str, float | int]:
    """The sampling defaults of a generation_config.json object; a value out
    of range is an UnsupportedModel naming the key."""
    out = dict(GREEDY)
    penalty = generation.get("repetition_penalty")
    if penalty is not None:
        out["repeat_penalty"] = penalty
    if generation.get("do_sample") is True:
        for ours, key, default, off in _KEYS:
            v = generation.get(key, default)
            out[ours] = off if v is None else v
    try:
        check_sampling(**out)  # type: ignore[arg-type]
    except ValueError as e:
        name = str(e).split(" ", 1)[0]
        key = {"repeat_penalty": "repetition_penalty"}.get(name, name)
        raise UnsupportedModel(f"generation_config.json: {key}{str(e)[len(name):]}") from None
    return out
