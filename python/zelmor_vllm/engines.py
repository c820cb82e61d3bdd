"""One loaded `ZelmorEngine` per model and settings in a process: every MoE
layer of vLLM's model holds a reference to the same engine, which holds each
expert once (mapped from zelmor's caches in the model directory)."""

from __future__ import annotations

import os
import threading

from .settings import Settings

_lock = threading.Lock()
_engines: dict[tuple, object] = {}


def resolve_model_dir(model: str, revision: str | None = None) -> str:
    """The local directory of `model`: the path itself, or the snapshot that
    vLLM downloaded into the Hugging Face cache (never downloaded here)."""
    if os.path.isdir(model):
        return os.path.abspath(model)
    try:
        from huggingface_hub import snapshot_download  # noqa: PLC0415

        return snapshot_download(model, revision=revision, local_files_only=True)
    except Exception as e:  # noqa: BLE001  (any failure means: no local copy)
        raise RuntimeError(f"zelmor: no local copy of model {model!r} to load experts from: {e}") from None


def moe_layer_range(host_config, first_layer: int, end_layer: int) -> tuple[int, int]:
    """(first MoE layer index, MoE layer count) of decoder layers
    [first_layer, end_layer): the experts a pipeline stage holding those
    layers computes."""
    start = host_config.moe_layer_index(first_layer)
    return start, host_config.moe_layer_index(end_layer) - start


def engine_for(model_dir: str, settings: Settings, hidden_size: int, intermediate_size: int,
               moe_layers: tuple[int, int]):
    """The process's engine for this model, settings (their group size
    resolved against the model: settings.expert_group_size) and MoE layer
    range (first index, count), loaded on first use with only those layers'
    experts."""
    group = settings.group_size
    if group is None:
        raise RuntimeError("zelmor: the experts' group size was not resolved against the model")
    key = (model_dir, settings.bits, group, settings.cache_dir, settings.mxfp4_native, moe_layers)
    with _lock:
        engine = _engines.get(key)
        if engine is None:
            import zelmor  # noqa: PLC0415

            engine = zelmor.ZelmorEngine(parallel=True, num_threads=settings.num_threads)
            # Experts are computed here on the CPU: a GPU (Marlin) cache would be bytes nobody reads.
            engine.load(model_dir, group_size=group, num_bits=settings.bits, cache_dir=settings.cache_dir,
                        mxfp4_native=settings.mxfp4_native, start_layer=moe_layers[0], max_layers=moe_layers[1],
                        build_marlin=False)
            if engine.hidden_size() != hidden_size or engine.intermediate_size() != intermediate_size:
                raise RuntimeError(
                    f"zelmor: the experts in {model_dir} are {engine.hidden_size()} x {engine.intermediate_size()}, "
                    f"vLLM's layer expects {hidden_size} x {intermediate_size}")
            _engines[key] = engine
        return engine
