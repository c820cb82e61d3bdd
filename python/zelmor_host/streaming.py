"""`Model.stream`: the generation on a worker thread, its text handed to
the consumer piece by piece through a one-slot queue."""

from __future__ import annotations

import queue
import threading
from collections.abc import Generator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .generation import Generation, Prompt
    from .model import Model


class _StreamClosed(Exception):
    """The consumer of `Model.stream` went away: the generation ends."""


def stream(model: Model, prompt_or_ids: Prompt, **kwargs: Any) -> Generator[str, None, Generation]:
    """The body of `Model.stream` (documented there)."""
    pieces: queue.Queue[Any] = queue.Queue(maxsize=1)
    closed = threading.Event()
    finished = object()

    def put(item: Any) -> None:
        while not closed.is_set():
            try:
                pieces.put(item, timeout=0.05)
                return
            except queue.Full:
                continue
        raise _StreamClosed()

    def run() -> None:
        outcome: tuple[bool, Any]
        try:
            outcome = (True, model.generate(prompt_or_ids, stream=put, **kwargs))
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
                return value  # type: ignore[no-any-return]
            yield item
    finally:
        closed.set()
        worker.join()
