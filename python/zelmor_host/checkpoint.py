"""Non-expert tensors of a Hugging Face checkpoint (index + shards, or one
`model.safetensors`), read with the `safetensors` package: each tensor comes
out of the shard's mapping once and is widened to f32."""

from __future__ import annotations

import json
import os

import ml_dtypes  # noqa: F401  (registers bfloat16 with numpy for safetensors)
import numpy as np
from safetensors import safe_open

from .model_config import UnsupportedModel

_FLOAT_KINDS = (np.float32, np.float16, ml_dtypes.bfloat16)


class Checkpoint:
    def __init__(self, model_dir):
        self.model_dir = model_dir
        index = os.path.join(model_dir, "model.safetensors.index.json")
        if os.path.exists(index):
            with open(index, encoding="utf-8") as f:
                self.weight_map = json.load(f)["weight_map"]
        else:
            shards = sorted(n for n in os.listdir(model_dir) if n.endswith(".safetensors"))
            if not shards:
                raise UnsupportedModel(f"no safetensors weights in {model_dir}")
            self.weight_map = {}
            for shard in shards:
                with safe_open(os.path.join(model_dir, shard), framework="numpy") as f:
                    self.weight_map.update({k: shard for k in f.keys()})
        self._open = {}

    def __contains__(self, name):
        return name in self.weight_map

    def _handle(self, shard):
        h = self._open.get(shard)
        if h is None:
            path = os.path.join(self.model_dir, shard)
            if os.path.commonpath([os.path.realpath(path), os.path.realpath(self.model_dir)]) != os.path.realpath(
                    self.model_dir):
                raise UnsupportedModel(f"index names a shard outside the model directory: {shard}")
            h = self._open[shard] = safe_open(path, framework="numpy")
        return h

    def f32(self, name):
        """The tensor as a C-contiguous f32 array."""
        if name not in self.weight_map:
            raise UnsupportedModel(f"checkpoint has no tensor {name}")
        t = self._handle(self.weight_map[name]).get_tensor(name)
        if t.dtype.type not in _FLOAT_KINDS:
            raise UnsupportedModel(f"tensor {name} has dtype {t.dtype}; expected bf16, f16 or f32")
        return np.ascontiguousarray(t, dtype=np.float32)

    def first(self, *names):
        """The first of several spellings a family may use."""
        for n in names:
            if n in self.weight_map:
                return self.f32(n)
        raise UnsupportedModel(f"checkpoint has none of {', '.join(names)}")

    def close(self):
        self._open.clear()
