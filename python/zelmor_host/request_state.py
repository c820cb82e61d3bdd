"""The one request a `Model` serves: the KV caches, latent caches and
linear-attention states it owns (the decode graph holds their addresses),
the logits buffer, the position, the token of every cache row, and the
reuse of a common prefix between requests."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .model_config import HostModelConfig

# Element types of the GQA and MLA caches: numpy storage type and bytes.
KV_DTYPES: dict[str, type[np.generic]] = {"f32": np.float32, "bf16": np.uint16, "f16": np.uint16}

# Keys of the per-layer arrays that are linear-attention states (the others are caches).
_RECURRENT = ("conv", "recur")


def state_bytes(cfg: HostModelConfig, max_seq: int, kv_dtype: str = "f32") -> int:
    """Bytes of the KV caches, latent caches and linear-attention states for `max_seq` positions."""
    total, elem = 0, np.dtype(KV_DTYPES[kv_dtype]).itemsize
    for kind in cfg.attention:
        if kind == "gqa":
            assert cfg.gqa is not None
            total += 2 * max_seq * cfg.gqa.num_kv_heads * cfg.gqa.head_dim * elem
        elif kind == "linear":
            la = cfg.linear
            assert la is not None
            total += ((2 * la.nk * la.dk + la.nv * la.dv) * la.kernel_dim + la.nv * la.dk * la.dv) * 4
        else:
            assert cfg.mla is not None
            total += max_seq * (cfg.mla.kv_lora_rank + cfg.mla.qk_rope_dim) * elem
    return total


@dataclass
class RequestState:
    # (kind, layer) -> the array the graph reads and writes: "k", "v", "ckv", "kpe" caches, "conv", "recur" states.
    arrays: dict[tuple[str, int], npt.NDArray[Any]]
    logits: npt.NDArray[np.float32]
    position: int = 0
    cached: list[int] = field(default_factory=list)  # the token of every cache row so far, [position]
    # (position, copies of the linear-attention states) right after the last kept prompt.
    snapshot: tuple[int, dict[tuple[str, int], npt.NDArray[Any]]] | None = None


def allocate_request(store: Any, cfg: HostModelConfig, max_seq: int, kv_dtype: str) -> RequestState:
    """Allocates every cache and state for `max_seq` positions and points the graph at them."""
    n, T = cfg.num_layers, max_seq
    arrays: dict[tuple[str, int], npt.NDArray[Any]] = {}
    ptrs = {k: [0] * n for k in ("k", "v", "conv", "recur", "ckv", "kpe")}

    def own(key: str, i: int, shape: tuple[int, ...]) -> None:
        a = np.zeros(shape, dtype=np.float32 if key in _RECURRENT else KV_DTYPES[kv_dtype])
        arrays[(key, i)] = a
        ptrs[key][i] = a.ctypes.data

    for i, kind in enumerate(cfg.attention):
        if kind == "gqa":
            g = cfg.gqa
            assert g is not None
            own("k", i, (T, g.num_kv_heads * g.head_dim))
            own("v", i, (T, g.num_kv_heads * g.head_dim))
        elif kind == "linear":
            la = cfg.linear
            assert la is not None
            own("conv", i, (2 * la.nk * la.dk + la.nv * la.dv, la.kernel_dim))
            own("recur", i, (la.nv, la.dk, la.dv))
        else:
            assert cfg.mla is not None
            own("ckv", i, (T, cfg.mla.kv_lora_rank))
            own("kpe", i, (T, cfg.mla.qk_rope_dim))
    store.set_decode_state(T, T, ptrs["k"], ptrs["v"], ptrs["conv"], ptrs["recur"],
                           mla_ckv_ptrs=ptrs["ckv"], mla_kpe_ptrs=ptrs["kpe"], kv_dtype=kv_dtype)
    request = RequestState(arrays=arrays, logits=np.zeros(cfg.vocab_size, dtype=np.float32))
    reset(request)
    return request


def reset(request: RequestState) -> None:
    """A new request: linear-attention states back to zero (KV rows are
    rewritten before they are read)."""
    for _, a in recurrent_states(request):
        a.fill(0.0)
    request.position = 0
    request.cached = []
    request.snapshot = None


def recurrent_states(request: RequestState) -> list[tuple[tuple[str, int], npt.NDArray[Any]]]:
    return [(k, a) for k, a in request.arrays.items() if k[0] in _RECURRENT]


def take_snapshot(request: RequestState) -> None:
    """Remembers the linear-attention states at the current position, for the next request to step back to."""
    states = recurrent_states(request)
    if states:
        request.snapshot = (request.position, {k: a.copy() for k, a in states})


def reuse_prefix(request: RequestState, ids: list[int]) -> int:
    """Keeps the cache rows of the longest common prefix of the cached
    tokens and ids[:-1] and moves the position there. Linear-attention
    states cannot step back: they are kept only for a whole cached prefix
    or restored from the snapshot taken after the last prompt. Returns
    the number of rows kept."""
    head = ids[:-1]
    n = 0
    for cached, wanted in zip(request.cached, head):
        if cached != wanted:
            break
        n += 1
    states = recurrent_states(request)
    if n < len(request.cached) and states:
        snap = request.snapshot
        if snap is not None and snap[0] <= n:
            n = snap[0]
            for k, a in states:
                a[...] = snap[1][k]
        else:
            reset(request)
            return 0
    request.position = n
    del request.cached[n:]
    return n
