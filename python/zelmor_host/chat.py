"""A conversation on the chat template: the oldest turns left out when the
conversation no longer fits the cache."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from .text import ModelText

Message = dict[str, Any]


def fit_conversation(text: ModelText, messages: Iterable[Message], max_tokens: int,
                     max_seq: int) -> tuple[list[int], int]:
    """The token ids of `messages` on the chat template, and how many of the
    oldest messages after a leading system message were left out so that
    the conversation fits `max_seq` with room for `max_tokens`."""
    kept = list(messages)
    first = 1 if kept and kept[0].get("role") == "system" else 0
    dropped = 0
    ids = text.encode_chat(kept)
    while len(ids) - 1 + max_tokens > max_seq and len(kept) - first > 1:
        # A user message and the reply to it leave together.
        n = 2 if len(kept) - first > 2 and kept[first + 1].get("role") == "assistant" else 1
        del kept[first:first + n]
        dropped += n
        ids = text.encode_chat(kept)
    if len(ids) - 1 + max_tokens > max_seq:
        raise ValueError(f"the last message ({len(ids)} tokens) and max_tokens {max_tokens} exceed max_seq "
                         f"{max_seq}")
    return ids, dropped
