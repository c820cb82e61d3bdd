"""FP8 weights of a checkpoint (e4m3 or e5m2 codes with one scale per block,
`{name}_scale_inv` or `{name}_scale`), decoded to f32 as the engine decodes
its FP8 experts: code value times its block's scale, in f32."""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from .model_config import UnsupportedModel
from .model_dir import open_regular

FP8_DTYPES = ("F8_E4M3", "F8_E5M2")


def block_size(config: dict[str, Any]) -> tuple[int, int]:
    """(rows, cols) of one scale block from config.json's quantization_config;
    0 stands for the whole dimension ((0, 0): one scale per tensor)."""
    q = config.get("quantization_config") or (config.get("text_config") or {}).get("quantization_config") or {}
    if q.get("quant_method") == "fp8":
        b = q.get("weight_block_size")
        return (0, 0) if b is None else (int(b[0]), int(b[1]))
    if q.get("quant_method") == "compressed-tensors":
        for group in (q.get("config_groups") or {}).values():
            w = group.get("weights") or {}
            if w.get("type") == "float" and w.get("num_bits") == 8:
                if w.get("strategy") == "channel":
                    return (1, 0)
                if w.get("strategy") == "block":
                    b = w["block_structure"]
                    return (int(b[0]), int(b[1]))
    return (0, 0)


def _values(dtype: str) -> npt.NDArray[np.float32]:
    import ml_dtypes  # noqa: PLC0415  (slow to import; only FP8 checkpoints need it)

    kind = ml_dtypes.float8_e4m3fn if dtype == "F8_E4M3" else ml_dtypes.float8_e5m2
    values: npt.NDArray[np.float32] = np.arange(256, dtype=np.uint8).view(kind).astype(np.float32)
    return values


def read_header(path: str) -> tuple[dict[str, Any], int]:
    """The tensor entries of a safetensors file and where its data starts."""
    with open_regular(path, "rb") as f:
        head = f.read(8)
        n = int.from_bytes(head, "little") if len(head) == 8 else -1
        text = f.read(n) if 0 <= n <= 100 << 20 else b""
    if len(text) != n or n < 0:
        raise UnsupportedModel(f"cannot read {path}: bad safetensors header")
    try:
        header = json.loads(text)
    except ValueError as e:
        raise UnsupportedModel(f"cannot read {path}: {e}") from None
    header.pop("__metadata__", None)
    return header, 8 + n


def read_codes(path: str, header: dict[str, Any], data_start: int, name: str) -> npt.NDArray[np.uint8]:
    """The raw bytes of tensor `name` as a [rows, cols] uint8 array."""
    entry = header[name]
    shape = [int(d) for d in entry["shape"]]
    start, end = (int(o) for o in entry["data_offsets"])
    if len(shape) != 2 or end - start != shape[0] * shape[1] or data_start + end > os.path.getsize(path):
        raise UnsupportedModel(f"FP8 tensor {name}: shape {shape} does not fit its {end - start} bytes")
    return np.memmap(path, np.uint8, "r", offset=data_start + start, shape=tuple(shape))


def decode(name: str, codes: npt.NDArray[np.uint8], dtype: str, scales: npt.NDArray[np.float32],
           block: tuple[int, int]) -> npt.NDArray[np.float32]:
    """codes [rows, cols] times the scales of their blocks, f32."""
    rows, cols = codes.shape
    br, bc = block[0] or max(rows, 1), block[1] or max(cols, 1)
    scales = np.asarray(scales, np.float32).reshape(-1)
    sr, sc = -(-rows // br), -(-cols // bc)
    if scales.size != sr * sc:
        raise UnsupportedModel(f"FP8 tensor {name}: {scales.size} scales, expected {sr}x{sc} for blocks of {br}x{bc}")
    if not np.all(np.isfinite(scales)):
        raise UnsupportedModel(f"FP8 tensor {name}: a scale is not finite")
    values = _values(dtype)[np.asarray(codes)]
    if not np.all(np.isfinite(values)):
        r, c = np.argwhere(~np.isfinite(values))[0]
        raise UnsupportedModel(f"FP8 tensor {name}: code 0x{int(codes[r, c]):02X} at ({r}, {c}) is not a finite number")
    full = np.repeat(np.repeat(scales.reshape(sr, sc), br, axis=0), bc, axis=1)[:rows, :cols]
    return np.ascontiguousarray(values * full, dtype=np.float32)
