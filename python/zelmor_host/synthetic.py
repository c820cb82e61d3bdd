"""A small synthetic Hugging Face MoE model directory (config.json, index,
bf16 safetensors shards) for demos and benchmarks when no real model is at
hand. The weights are seeded random values; the layout is what a real
DeepSeek/Qwen3-style checkpoint uses."""

from __future__ import annotations

import json
import os
import struct
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt


def _bf16(a: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    bits = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
    rounded = bits + 0x7FFF + ((bits >> 16) & 1)
    return (rounded >> 16).astype(np.uint16)


def _write_shard(path: str, tensors: dict[str, npt.NDArray[Any]]) -> None:
    header: dict[str, Any] = {"__metadata__": {"format": "pt"}}
    offset = 0
    for name, arr in tensors.items():
        header[name] = {"dtype": "BF16", "shape": list(arr.shape), "data_offsets": [offset, offset + arr.nbytes]}
        offset += arr.nbytes
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for arr in tensors.values():
            f.write(arr.tobytes())
    os.replace(tmp, path)


def write_synthetic_moe(model_dir: str, hidden: int = 512, inter: int = 256, experts: int = 16, top_k: int = 4,
                        layers: int = 2, shared: int = 1, seed: int = 0) -> dict[str, Any]:
    """Writes the model directory and returns its config dict. Existing files
    with the same config are kept, so caches next to them stay valid."""
    config = {
        "architectures": ["SyntheticMoeForCausalLM"],
        "hidden_size": hidden,
        "moe_intermediate_size": inter,
        "n_routed_experts": experts,
        "num_experts_per_tok": top_k,
        "num_hidden_layers": layers,
        "first_k_dense_replace": 0,
        "n_shared_experts": shared,
        "routed_scaling_factor": 1.0,
    }
    os.makedirs(model_dir, exist_ok=True)
    config_path = os.path.join(model_dir, "config.json")
    text = json.dumps(config, indent=2)
    if os.path.exists(config_path) and open(config_path).read() == text:
        return config
    rng = np.random.default_rng(seed)
    weight_map = {}
    for layer in range(layers):
        tensors = {}
        for e in range(experts):
            base = f"model.layers.{layer}.mlp.experts.{e}"
            for proj, shape in (("gate_proj", (inter, hidden)), ("up_proj", (inter, hidden)),
                                ("down_proj", (hidden, inter))):
                tensors[f"{base}.{proj}.weight"] = _bf16(rng.standard_normal(shape, dtype=np.float32) * 0.05)
        if shared:
            base = f"model.layers.{layer}.mlp.shared_experts"
            for proj, shape in (("gate_proj", (shared * inter, hidden)), ("up_proj", (shared * inter, hidden)),
                                ("down_proj", (hidden, shared * inter))):
                tensors[f"{base}.{proj}.weight"] = _bf16(rng.standard_normal(shape, dtype=np.float32) * 0.05)
        shard = f"model-{layer + 1:05d}-of-{layers:05d}.safetensors"
        _write_shard(os.path.join(model_dir, shard), tensors)
        weight_map.update({name: shard for name in tensors})
    with open(os.path.join(model_dir, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=1)
    with open(config_path, "w") as f:  # last: its presence marks a complete directory
        f.write(text)
    return config


def bf16_bytes(values: npt.ArrayLike) -> bytes:
    """f32 values -> little-endian bf16 bytes (round to nearest even)."""
    return _bf16(np.asarray(values, dtype=np.float32)).tobytes()


def bf16_to_f32(data: bytes) -> npt.NDArray[Any]:
    return (np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def read_bf16_tensors(model_dir: str, names: Sequence[str]) -> dict[str, npt.NDArray[Any]]:
    """The named bf16 tensors of a model directory as f32 arrays."""
    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        weight_map = json.load(f)["weight_map"]
    out: dict[str, npt.NDArray[Any]] = {}
    headers: dict[str, tuple[int, Any]] = {}
    for name in names:
        shard = os.path.join(model_dir, weight_map[name])
        if shard not in headers:
            with open(shard, "rb") as f:
                (n,) = struct.unpack("<Q", f.read(8))
                headers[shard] = (8 + n, json.loads(f.read(n)))
        base, header = headers[shard]
        info = header[name]
        start, end = info["data_offsets"]
        with open(shard, "rb") as f:
            f.seek(base + start)
            data = f.read(end - start)
        out[name] = bf16_to_f32(data).reshape(info["shape"])
    return out


def quantize_grouped(w: npt.NDArray[Any], bits: int, group_size: int) -> npt.NDArray[Any]:
    """What the CPU experts hold: symmetric grouped INT4/INT8 along the input
    dimension with bf16 scales (amax / 7 or / 127), returned dequantized."""
    qmax = 7 if bits == 4 else 127
    rows, cols = w.shape
    g = w.reshape(rows, cols // group_size, group_size).astype(np.float32)
    amax = np.abs(g).max(axis=2, keepdims=True)
    scale = np.where(amax == 0, np.float32(1.0), amax / np.float32(qmax)).astype(np.float32)
    scale = (_bf16(scale).astype(np.uint32) << 16).view(np.float32)
    q = g * (np.float32(1.0) / scale)
    q = np.clip(np.sign(q) * np.floor(np.abs(q) + 0.5), -qmax - 1, qmax)  # round half away from zero
    out: npt.NDArray[Any] = (q * scale).reshape(rows, cols)
    return out


def quantized_reference_moe(model_dir: str, layer: int, x: npt.NDArray[Any], ids: Sequence[int], weights: Sequence[float],
                            bits: int, group_size: int, shared: bool = True) -> npt.NDArray[Any]:
    """reference_moe with every weight quantized as the CPU experts are."""
    return reference_moe(model_dir, layer, x, ids, weights, shared,
                         transform=lambda w: quantize_grouped(w, bits, group_size))


def reference_moe(model_dir: str, layer: int, x: npt.NDArray[Any], ids: Sequence[int], weights: Sequence[float],
                  shared: bool = True, transform: Callable[[npt.NDArray[Any]], npt.NDArray[Any]] | None = None) -> npt.NDArray[Any]:
    """Unquantized f32 MoE layer: sum_i w_i * down(silu(gate x) * up x) (+ shared)."""
    def mlp(base: str) -> npt.NDArray[Any]:
        t = read_bf16_tensors(model_dir, [f"{base}.{p}.weight" for p in ("gate_proj", "up_proj", "down_proj")])
        if transform is not None:
            t = {name: transform(w) for name, w in t.items()}
        g = t[f"{base}.gate_proj.weight"] @ x
        u = t[f"{base}.up_proj.weight"] @ x
        down: npt.NDArray[Any] = t[f"{base}.down_proj.weight"] @ (g / (1.0 + np.exp(-g)) * u)
        return down

    out: npt.NDArray[Any] = sum(
        (w * mlp(f"model.layers.{layer}.mlp.experts.{e}") for e, w in zip(ids, weights)), np.zeros_like(x))
    if shared:
        out = out + mlp(f"model.layers.{layer}.mlp.shared_experts")
    return out
