"""`zelmor-generate --chat`: one user message per line, each reply streamed
as it is generated. On a terminal a `> ` marker shows when the model is
ready for the next message; Ctrl-C stops a reply and returns to the marker,
Ctrl-C or Ctrl-D at the marker ends the chat. Notices go to standard error,
each on a line of its own."""

from __future__ import annotations

import select
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .chat import Message

if TYPE_CHECKING:
    from .generation import Generation
    from .model import Model

def _notice(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def _read_line(interactive: bool) -> str | None:
    if interactive:
        sys.stdout.write("> ")
        sys.stdout.flush()
        # The terminal hands over whole lines. Waking up every 0.1 s lets Ctrl-C through even when the
        # signal reached one of the native worker threads rather than this one.
        while not select.select([sys.stdin], [], [], 0.1)[0]:
            pass
    line = sys.stdin.readline()
    if not line:
        if interactive:
            print(flush=True)  # Ctrl-D: the shell's prompt starts on a new line
        return None
    return line.rstrip("\n")


def chat_loop(model: Model, sampling: dict[str, Any], system: str | None, max_seq: int,
              summary: Callable[[Generation], str]) -> int:
    """Runs the chat until the end of input; returns the exit status."""
    interactive = sys.stdin.isatty()
    messages: list[Message] = [{"role": "system", "content": system}] if system is not None else []
    while True:
        try:
            line = _read_line(interactive)
        except KeyboardInterrupt:  # Ctrl-C at the marker: the chat ends
            print(flush=True)
            return 130
        if line is None:
            return 0
        messages.append({"role": "user", "content": line})
        pieces: list[str] = []

        def show(piece: str) -> None:
            pieces.append(piece)
            sys.stdout.write(piece)
            sys.stdout.flush()

        try:
            g = model.chat(messages, **{**sampling, "stream": show})
        except KeyboardInterrupt:
            print(flush=True)
            _notice("(reply stopped)")
            # What was shown stays in the conversation, as the model wrote it so far.
            messages.append({"role": "assistant", "content": "".join(pieces)})
            continue
        print(flush=True)
        if g.dropped_messages:
            # The same messages the model left out: the oldest after the system message.
            first = 1 if system is not None else 0
            del messages[first:first + g.dropped_messages]
            _notice(f"context full (--max-seq {max_seq}): left out the oldest {g.dropped_messages} messages")
        messages.append({"role": "assistant", "content": g.text})
        _notice(summary(g))
