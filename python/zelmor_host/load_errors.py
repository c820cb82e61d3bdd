"""Why a model did not load, in one line naming the file: the errors of the
native loader and of the safetensors reader name a tensor or say nothing of
the file, so the shard behind a failure is found and asked what is wrong
with it (cut short by an unfinished download, a damaged header, a tensor
the index places in a shard that lacks it)."""

from __future__ import annotations

import os
import re


class ModelLoadError(ValueError):
    """A model that cannot be loaded; the message names the file and what is wrong with it."""


# Tensor names in the loaders' messages.
_TENSOR = re.compile(r"(?:Failed to read|Tensor not in shard:|does not contain tensor|for tensor)\s+'?([\w.\-]+?)'?(?::|\s|$)")
# Paths in "Failed to open <path>: ..." messages.
_OPENED = re.compile(r"Failed to open (.+?\.safetensors)\b")
# Header problems that mean the file ends early.
_SHORT = ("incomplete metadata", "invalid header length", "too small", "out of bounds", "unexpected end")


def _first_line(e: BaseException) -> str:
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def shard_problem(path: str) -> str | None:
    """What is wrong with the safetensors file at `path`, or None when it reads."""
    from safetensors import SafetensorError, safe_open  # noqa: PLC0415

    try:
        size = os.path.getsize(path)
        with safe_open(path, framework="numpy"):
            return None
    except OSError as e:
        return f"{path}: cannot read it: {e.strerror}"
    except SafetensorError as e:
        detail = str(e).removeprefix("Error while deserializing header: ")
        if any(s in detail for s in _SHORT):
            return f"{path}: truncated or partly downloaded? ({size} bytes; {detail})"
        return f"{path}: not a valid safetensors file ({detail}); damaged or partly downloaded?"


def _shards(model_dir: str) -> dict[str, str]:
    """{tensor name: shard path} from the index, or {} without one."""
    from .model_dir import weight_map  # noqa: PLC0415  (model_dir's errors derive from ModelLoadError)

    try:
        wm = weight_map(model_dir) or {}
    except ValueError:
        return {}
    return {name: os.path.join(model_dir, shard) for name, shard in wm.items()}


def explain_load_failure(e: BaseException, model_dir: str) -> str:
    """One line for a failed load of `model_dir`: the file and what is wrong with it where
    a shard is to blame, else the error's own first line."""
    text = _first_line(e)
    by_tensor = _shards(model_dir)
    tensor = _TENSOR.search(text)
    opened = _OPENED.search(text)
    if tensor and tensor.group(1) in by_tensor:
        path = by_tensor[tensor.group(1)]
        problem = shard_problem(path)
        if problem:
            return problem
        if "not in shard" in text or "does not contain" in text:
            return (f"{path}: has no tensor {tensor.group(1)}, which model.safetensors.index.json places there "
                    "(an incomplete or mixed download?)")
        return f"{path}: {text}"
    if opened:
        return shard_problem(opened.group(1)) or text
    if type(e).__name__ == "SafetensorError" or "safetensors" in text or "header" in text:
        paths = sorted(set(by_tensor.values())) or sorted(
            os.path.join(model_dir, n) for n in os.listdir(model_dir) if n.endswith(".safetensors"))
        for path in paths:
            problem = shard_problem(path)
            if problem:
                return problem
    return text
