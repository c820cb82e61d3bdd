"""Loading a model for `Model.from_pretrained`: every check that can fail
(arguments, files, family, sizes, memory, module build) before any cache is
built, then the experts through the engine and the non-expert weights into
the decode store."""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .checkpoint import Checkpoint
from .decode_weights import (
    GGUF_BLOCK,
    PRESETS,
    StoredWeights,
    check_group_size,
    choose_group_size,
    load_model_weights,
    role_bits,
)
from .model_config import HostModelConfig, UnsupportedModel, load_model_config
from .model_dir import check_model_files, check_regular, read_json
from .request_state import KV_DTYPES, state_bytes
from .sampling import sampling_defaults
from .text import ModelText, check_config_stop_ids

if TYPE_CHECKING:
    from .gguf_checkpoint import GgufCheckpoint

# progress(label, done, total), called as caches are built and weights stored.
Progress = Callable[[str, int, int], object]

# What the graph must offer for the whole-model path.
_REQUIRED_METHODS = ("configure_decode", "set_decode_layer_dense", "set_decode_layer_moe", "set_moe_store",
                     "finalize_decode", "set_decode_state", "decode_step", "decode_batch", "generate_loop")

# Sizes a config.json must give as positive integers when it gives them at all.
_POSITIVE_KEYS = ("hidden_size", "num_hidden_layers", "vocab_size", "num_attention_heads", "num_key_value_heads",
                  "head_dim", "moe_intermediate_size", "num_experts_per_tok")


def check_module(zelmor: Any, cfg: HostModelConfig) -> None:
    missing = [m for m in _REQUIRED_METHODS if not hasattr(zelmor.CpuDecodeStore, m)]
    if missing:
        raise UnsupportedModel(f"this zelmor build cannot run whole models: CpuDecodeStore lacks {', '.join(missing)}")
    if cfg.n_group > 1 and "n_group" not in (zelmor.CpuDecodeStore.configure_decode.__text_signature__ or ""):
        raise UnsupportedModel(f"{cfg.family}: group-limited routing (n_group={cfg.n_group}) is not supported by "
                               "this zelmor build's configure_decode")
    gqa_args = zelmor.CpuDecodeStore.add_decode_gqa_layer.__text_signature__ or ""
    if cfg.no_rope and " rope=" not in gqa_args:  # not qk_norm_after_rope=
        raise UnsupportedModel(f"{cfg.family}: this zelmor build's add_decode_gqa_layer lacks rope (no-rope layers)")
    for flag in ("qk_norm_whole", "qk_norm_after_rope"):
        if cfg.gqa is not None and getattr(cfg.gqa, flag) and flag not in gqa_args:
            raise UnsupportedModel(f"{cfg.family}: this zelmor build's add_decode_gqa_layer lacks {flag}")


def _load_takes(zelmor: Any, name: str) -> bool:
    return name in (zelmor.ZelmorEngine.load.__text_signature__ or "")


def _available_bytes() -> int | None:
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def check_positive_sizes(config: dict[str, Any]) -> None:
    inner = config.get("text_config") if isinstance(config.get("text_config"), dict) else config
    assert isinstance(inner, dict)
    for key in _POSITIVE_KEYS:
        v = inner.get(key)
        if v is not None and (isinstance(v, bool) or not isinstance(v, int) or v <= 0):
            raise UnsupportedModel(f"config.json: {key} must be positive, got {v!r}")


def check_sizes(cfg: HostModelConfig) -> None:
    """The sizes every buffer and kernel is made from: positive, and top-k within the experts."""
    for name in ("hidden_size", "num_layers", "vocab_size", "num_experts", "topk", "moe_intermediate_size"):
        if getattr(cfg, name) <= 0:
            raise UnsupportedModel(f"config.json: {name} must be positive, got {getattr(cfg, name)}")
    if cfg.topk > cfg.num_experts:
        raise UnsupportedModel(f"config.json: {cfg.topk} experts per token, but only {cfg.num_experts} experts")


def check_max_seq(cfg: HostModelConfig, max_seq: int, kv_dtype: str = "f32") -> None:
    """`max_seq` within the model's positions and the machine's memory."""
    if cfg.max_position_embeddings and max_seq > cfg.max_position_embeddings:
        raise ValueError(f"max_seq {max_seq} exceeds the model's max_position_embeddings "
                         f"{cfg.max_position_embeddings}")
    need, avail = state_bytes(cfg, max_seq, kv_dtype), _available_bytes()
    if avail is not None and need > avail:
        raise ValueError(f"max_seq {max_seq} needs {need / 2**30:.1f} GiB of caches, "
                         f"{avail / 2**30:.1f} GiB of memory is available")


def check_arguments(bits: int, threads: int | None, max_seq: int, dense_bits: Any,
                    kv_dtype: str) -> dict[str, int]:
    """The plain arguments of `from_pretrained`, checked; returns the width of every decode-store role."""
    if isinstance(bits, bool) or bits not in (4, 8):
        raise ValueError(f"bits must be 4 or 8, got {bits}")
    if kv_dtype not in KV_DTYPES:
        raise ValueError(f"kv_dtype must be one of {', '.join(KV_DTYPES)}, got {kv_dtype!r}")
    preset = PRESETS[bits]
    widths: dict[str, int] = role_bits(bits, preset["dense_bits"] if dense_bits is None else dense_bits)
    if isinstance(max_seq, bool) or not isinstance(max_seq, int) or max_seq < 1:
        raise ValueError(f"max_seq must be a positive integer, got {max_seq!r}")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    return widths


@dataclass
class Prepared:
    """A model directory that passed every check, ready to load."""
    model_dir: str
    config: HostModelConfig
    text: ModelText
    group_size: int
    checkpoint: Checkpoint | GgufCheckpoint
    sampling_defaults: dict[str, float | int]


def prepare(model_dir: str, bits: int, gguf_path: str | None, max_seq: int, chat: bool,
            group_size: int | None, kv_dtype: str,
            checkpoint: Checkpoint | GgufCheckpoint | None = None) -> Prepared:
    """Every check of the model's files that can fail, before any cache is built."""
    preset = PRESETS[bits]
    check_model_files(model_dir)
    raw = read_json(os.path.join(model_dir, "config.json"))
    check_config_stop_ids(raw)
    check_positive_sizes(raw)
    cfg = load_model_config(model_dir)
    check_sizes(cfg)
    check_max_seq(cfg, max_seq, kv_dtype)
    if gguf_path is not None:
        cfg.expert_block = GGUF_BLOCK  # the experts convert at the file's block size
    group = (choose_group_size(cfg, at_most=preset["group_size"]) if group_size is None
             else check_group_size(cfg, group_size))
    text = ModelText(model_dir)
    defaults = sampling_defaults(text.generation_config)
    if chat:
        text.check_chat_template()
    if gguf_path is not None:
        check_regular(gguf_path)
        if not os.path.isfile(gguf_path):
            raise UnsupportedModel(f"no such GGUF file: {gguf_path}")
    # Reads the index only: shards open when tensors are read.
    ckpt = checkpoint if checkpoint is not None else Checkpoint(model_dir)
    return Prepared(model_dir, cfg, text, group, ckpt, defaults)


def load_experts(zelmor: Any, p: Prepared, bits: int, gguf_path: str | None, threads: int | None,
                 progress: Progress | None, build_marlin: bool) -> Any:
    """A `ZelmorEngine` with the routed experts loaded (caches built or mapped)."""
    # Shared experts run from the decode store, so the engine need not hold them.
    engine = zelmor.ZelmorEngine(parallel=True, num_threads=threads, skip_shared_experts=True)
    load_kw: dict[str, Any] = {}
    if _load_takes(zelmor, "build_marlin"):
        load_kw["build_marlin"] = build_marlin
    if progress is not None and _load_takes(zelmor, "progress"):
        load_kw["progress"] = progress
    engine.load(p.model_dir, group_size=p.group_size, num_bits=bits, gguf_path=gguf_path, **load_kw)
    if engine.group_size() != p.group_size:
        raise UnsupportedModel(f"the experts use group size {engine.group_size()}, the decode graph needs "
                               f"{p.group_size}")
    return engine


def store_weights(store: Any, p: Prepared, widths: dict[str, int], progress: Progress | None) -> StoredWeights:
    """Every non-expert weight into the decode store (from its cache when valid)."""
    cfg = p.config
    step: Callable[[int], None] | None = None
    if progress:
        total, done = cfg.num_layers + 1, [0]

        def step(n: int) -> None:
            if done[0] == 0 and n == total:
                return  # all at once: read from the decode weights cache, nothing to show
            done[0] += n
            progress("storing weights", done[0], total)
    try:
        weights: StoredWeights = load_model_weights(store, cfg, p.checkpoint, widths, p.model_dir, step,
                                                    group_size=p.group_size)
    finally:
        p.checkpoint.close()
    return weights


class Clock:
    """Seconds of each start-up phase, wall and CPU of every thread."""

    def __init__(self) -> None:
        self.wall: dict[str, float] = {}
        self.cpu: dict[str, float] = {}
        self._t, self._c = time.perf_counter(), time.process_time()

    def lap(self, phase: str) -> None:
        t, c = time.perf_counter(), time.process_time()
        self.wall[phase], self.cpu[phase] = t - self._t, c - self._c
        self._t, self._c = t, c
