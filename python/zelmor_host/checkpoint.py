"""Non-expert tensors of a Hugging Face checkpoint (index + shards, or one
`model.safetensors`), read with the `safetensors` package: each tensor comes
out of the shard's mapping once and is widened to f32. FP8 tensors (which
that package cannot hand to numpy) are decoded with their block scales."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt
from safetensors import safe_open

from . import fp8
from .load_errors import shard_problem
from .model_config import UnsupportedModel
from .model_dir import check_regular, read_json, shard_path, weight_map


def _float_kinds() -> tuple[type[Any], ...]:
    """f32, f16 and bf16; ml_dtypes (which registers bfloat16 with numpy for
    safetensors) takes seconds to import, so it loads only once a shard is
    read: a start whose weights all come from caches never needs it."""
    import ml_dtypes  # noqa: PLC0415

    return (np.float32, np.float16, ml_dtypes.bfloat16)


class Checkpoint:
    def __init__(self, model_dir: str) -> None:
        self.model_dir = model_dir
        wm = weight_map(model_dir)
        if wm is not None:
            self.weight_map = wm
        else:
            shards = sorted(n for n in os.listdir(model_dir) if n.endswith(".safetensors"))
            if not shards:
                raise UnsupportedModel(f"no safetensors weights in {model_dir}")
            self.weight_map = {}
            _float_kinds()
            for shard in shards:
                check_regular(os.path.join(model_dir, shard))
                with safe_open(os.path.join(model_dir, shard), framework="numpy") as f:
                    self.weight_map.update({k: shard for k in f.keys()})
        self._open: dict[str, Any] = {}
        self._headers: dict[str, Any] = {}
        self._fp8_block: Any = None

    def __contains__(self, name: object) -> bool:
        return name in self.weight_map

    def _handle(self, shard: str) -> Any:
        h = self._open.get(shard)
        if h is None:
            # A Hugging Face cache snapshot links its shards into blobs/ elsewhere:
            # the name decides, not where the link leads.
            path = shard_path(self.model_dir, shard)
            check_regular(path)
            _float_kinds()
            try:
                h = self._open[shard] = safe_open(path, framework="numpy")
            except Exception as e:  # noqa: BLE001  (safetensors raises its own error kinds)
                raise UnsupportedModel(shard_problem(path) or f"cannot read {path}: {e}") from None
        return h

    def _header(self, shard: str) -> Any:
        h = self._headers.get(shard)
        if h is None:
            h = self._headers[shard] = fp8.read_header(shard_path(self.model_dir, shard))
        return h

    def _fp8(self, name: str, shard: str) -> npt.NDArray[np.float32] | None:
        """An FP8 tensor decoded to f32, or None when `name` is not FP8."""
        header, data_start = self._header(shard)
        dtype = header.get(name, {}).get("dtype")
        if dtype not in fp8.FP8_DTYPES:
            return None
        if self._fp8_block is None:
            self._fp8_block = fp8.block_size(read_json(os.path.join(self.model_dir, "config.json")))
        scale = next((n for n in (f"{name}_scale_inv", f"{name}_scale") if n in self.weight_map), None)
        if scale is None:
            raise UnsupportedModel(f"FP8 tensor {name} has no scale ({name}_scale_inv or {name}_scale)")
        codes = fp8.read_codes(shard_path(self.model_dir, shard), header, data_start, name)
        return fp8.decode(name, codes, dtype, self.f32(scale), self._fp8_block)

    def f32(self, name: str) -> npt.NDArray[np.float32]:
        """The tensor as a C-contiguous f32 array."""
        if name not in self.weight_map:
            raise UnsupportedModel(f"checkpoint has no tensor {name}")
        decoded = self._fp8(name, self.weight_map[name])
        if decoded is not None:
            return decoded
        t = self._handle(self.weight_map[name]).get_tensor(name)
        if t.dtype.type not in _float_kinds():
            raise UnsupportedModel(f"tensor {name} has dtype {t.dtype}; expected bf16, f16 or f32")
        return np.ascontiguousarray(t, dtype=np.float32)

    def first(self, *names: str) -> npt.NDArray[np.float32]:
        """The first of several spellings a family may use."""
        for n in names:
            if n in self.weight_map:
                return self.f32(n)
        raise UnsupportedModel(f"checkpoint has none of {', '.join(names)}")

    def close(self) -> None:
        self._open.clear()
        self._headers.clear()
