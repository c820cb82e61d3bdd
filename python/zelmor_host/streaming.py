"""`Model.stream`: the generation on a worker thread, its text handed to
the consumer piece by piece through a one-slot queue. The worker ends
whenever the consumer goes: the iterator closed, dropped, or left open when
the interpreter exits (the native loop must not be cut off mid-call by the
interpreter's shutdown). While it runs, the model is busy: any other call
on it fails at once with one line saying so."""

from __future__ import annotations

import atexit
import queue
import threading
from collections.abc import Generator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .generation import Generation, Prompt
    from .model import Model


class _StreamClosed(Exception):
    """The consumer of `Model.stream` went away: the generation ends."""


class StreamWorker:
    """The thread that runs one stream's generation, and the way to stop it."""

    def __init__(self) -> None:
        self.closed = threading.Event()
        self.generating = threading.Event()
        self.thread: threading.Thread | None = None
        # (True, the Generation) or (False, the exception), once the generation ended.
        self.outcome: tuple[bool, Any] | None = None

    def busy(self) -> bool:
        """True while the generation runs and the caller is not the worker itself."""
        return self.generating.is_set() and threading.current_thread() is not self.thread

    def close(self) -> None:
        """Ends the generation at its next piece of text and waits for the worker."""
        self.closed.set()
        t = self.thread
        if t is not None and t is not threading.current_thread() and t.is_alive():
            t.join()


def check_not_streaming(model: Model) -> None:
    """Refuses a call on `model` while one of its streams is generating."""
    worker = model._stream_worker
    if worker is not None and worker.busy():
        raise RuntimeError("this model is busy with an open stream(): read it to the end or close() it first")


def stream(model: Model, prompt_or_ids: Prompt, **kwargs: Any) -> Generator[str, None, Generation]:
    """The body of `Model.stream` (documented there)."""
    model._check_usable()  # again: another stream may have started since this one was made
    pieces: queue.Queue[Any] = queue.Queue(maxsize=1)
    worker = StreamWorker()
    finished = object()

    def put(item: Any) -> None:
        while not worker.closed.is_set():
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
        finally:
            worker.generating.clear()
        worker.outcome = outcome
        try:
            put((finished, outcome))
        except _StreamClosed:
            pass

    worker.thread = threading.Thread(target=run, name="zelmor-host-stream", daemon=True)
    worker.generating.set()
    model._stream_worker = worker
    # An iterator still open at exit: its worker ends before the interpreter shuts down.
    atexit.register(worker.close)
    thread = worker.thread
    thread.start()
    try:
        while True:
            try:
                item = pieces.get(timeout=0.1)
            except queue.Empty:
                if thread.is_alive():
                    continue
                # Closed from outside (the model's close()): the outcome was not handed over.
                item = (finished, worker.outcome)
            if isinstance(item, tuple) and item and item[0] is finished:
                ok, value = item[1]
                if isinstance(value, _StreamClosed):
                    raise RuntimeError("the stream was closed before its end")
                if not ok:
                    raise value
                return value  # type: ignore[no-any-return]
            yield item
    finally:
        worker.close()
        atexit.unregister(worker.close)
