"""A refused plugin setting ends `vllm serve` with one line on stderr: vLLM
builds its configuration inside a pydantic validator, which would wrap the
plugin's one-line reason in a ~30-line traceback. Only uncaught refusals
are shortened; a program that catches the exception gets it unchanged."""

from __future__ import annotations

import sys

from .settings import UnsupportedSetting


def find_refusal(exc: BaseException | None) -> UnsupportedSetting | None:
    """The plugin's refusal behind `exc`: itself, a cause or context, or the
    error a pydantic ValidationError carries."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, UnsupportedSetting):
            return exc
        errors = getattr(exc, "errors", None)
        if callable(errors) and type(exc).__name__ == "ValidationError":
            try:
                items = errors()
            except Exception:  # noqa: BLE001  (not pydantic's after all)
                items = []
            for item in items:
                inner = (item.get("ctx") or {}).get("error") if isinstance(item, dict) else None
                if isinstance(inner, UnsupportedSetting):
                    return inner
        exc = exc.__cause__ or exc.__context__
    return None


def _hook(previous):
    def hook(kind, exc, tb):
        refusal = find_refusal(exc)
        if refusal is None:
            return previous(kind, exc, tb)
        print(f"error: {refusal}", file=sys.stderr, flush=True)

    hook.zelmor_refusal_hook = True
    return hook


def install() -> None:
    """Idempotent: one hook per process, in front of whatever hook was there."""
    if not getattr(sys.excepthook, "zelmor_refusal_hook", False):
        sys.excepthook = _hook(sys.excepthook)
