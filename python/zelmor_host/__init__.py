"""Reference host for the zelmor runtime: command-line entry points and helpers
that map a Hugging Face model directory onto the native module.

    from zelmor_host import Model
    m = Model.from_pretrained("/models/Qwen3-30B-A3B")   # or a repo id in the local HF cache
    print(m.generate("The capital of France is", max_tokens=16).text)
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .load_errors import ModelLoadError

if TYPE_CHECKING:
    from .generation import Generation
    from .model import Model

__all__ = ["Generation", "Model", "ModelLoadError", "cache_cli", "cli", "demo"]


def __getattr__(name: str) -> Any:
    # Loaded on first use: the commands' --help need not import numpy and the weight readers.
    if name in ("Model", "Generation"):
        from . import model  # noqa: PLC0415

        return getattr(model, name)
    raise AttributeError(f"module 'zelmor_host' has no attribute {name!r}")
