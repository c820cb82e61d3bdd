"""The non-expert tensors of a GGUF file under their Hugging Face names, with
the interface of `Checkpoint` (`in`, `f32`, `first`, `close`), so the weights
are stored by the same code as a safetensors checkpoint's. The module
dequantizes (it owns the GGUF block formats); here only names, shapes (GGUF
lists the contiguous dimension first) and the q/k row order of `llama` files
are handled. Tensors are read one decoder block at a time."""

from __future__ import annotations

import re
from typing import Any

import numpy as np
import numpy.typing as npt

from .model_config import UnsupportedModel

# Hugging Face name inside a decoder layer -> GGUF name inside block N.
_LAYER_NAMES = {
    "input_layernorm.weight": "attn_norm.weight",
    "post_attention_layernorm.weight": "ffn_norm.weight",
    "self_attn.o_proj.weight": "attn_output.weight",
    "self_attn.q_norm.weight": "attn_q_norm.weight",
    "self_attn.k_norm.weight": "attn_k_norm.weight",
    "self_attn.q_a_proj.weight": "attn_q_a.weight",
    "self_attn.q_a_layernorm.weight": "attn_q_a_norm.weight",
    "self_attn.q_b_proj.weight": "attn_q_b.weight",
    "self_attn.kv_a_proj_with_mqa.weight": "attn_kv_a_mqa.weight",
    "self_attn.kv_a_layernorm.weight": "attn_kv_a_norm.weight",
    "self_attn.kv_b_proj.weight": "attn_kv_b.weight",
    "mlp.gate.weight": "ffn_gate_inp.weight",
    "block_sparse_moe.gate.weight": "ffn_gate_inp.weight",
    "mlp.gate.e_score_correction_bias": "exp_probs_b.bias",
    "mlp.shared_expert_gate.weight": "ffn_gate_inp_shexp.weight",
}
for _p in ("q", "k", "v"):
    for _kind in ("weight", "bias"):
        _LAYER_NAMES[f"self_attn.{_p}_proj.{_kind}"] = f"attn_{_p}.{_kind}"
for _p in ("gate", "up", "down"):
    _LAYER_NAMES[f"mlp.{_p}_proj.weight"] = f"ffn_{_p}.weight"
    for _shared in ("shared_expert", "shared_experts"):
        _LAYER_NAMES[f"mlp.{_shared}.{_p}_proj.weight"] = f"ffn_{_p}_shexp.weight"

_GLOBAL_NAMES = {"embed_tokens.weight": "token_embd.weight", "norm.weight": "output_norm.weight"}
_LAYER = re.compile(r"^model\.layers\.(\d+)\.(.+)$")
# Tensors of a block that are experts (the engine reads them itself).
_EXPERT = re.compile(r"\.ffn_(gate|up|down)(_exps|\.\d+)\.weight$")


def gguf_name(hf_name: str) -> str | None:
    """The GGUF tensor a Hugging Face tensor name is stored under, or None."""
    if hf_name == "lm_head.weight":
        return "output.weight"
    if hf_name.startswith("model.") and hf_name[6:] in _GLOBAL_NAMES:
        return _GLOBAL_NAMES[hf_name[6:]]
    m = _LAYER.match(hf_name)
    if m and m.group(2) in _LAYER_NAMES:
        return f"blk.{m.group(1)}.{_LAYER_NAMES[m.group(2)]}"
    return None


def unpermute_rows(w: npt.NDArray[np.float32], heads: int) -> npt.NDArray[np.float32]:
    """Undoes the row order `llama` GGUF files give q and k (each head's
    halves interleaved for the pairwise rotation), back to the halves order
    of the Hugging Face checkpoint."""
    rows = w.shape[0]
    rest = w.shape[1:]
    return np.ascontiguousarray(w.reshape(heads, rows // heads // 2, 2, *rest).swapaxes(1, 2).reshape(rows, *rest))


class GgufCheckpoint:
    def __init__(self, path: str, tensors: dict[str, dict[str, Any]], config: dict[str, Any]) -> None:
        """`tensors`: the file's directory ({name: {"dims", "type"}}); `config`: its config.json dict."""
        import zelmor  # noqa: PLC0415

        self._read = zelmor.gguf_read_f32
        self.path, self.tensors, self.config = path, tensors, config
        self._block: str | None = None
        self._values: dict[str, npt.NDArray[np.float32]] = {}

    def _gguf(self, hf_name: str) -> str | None:
        name = gguf_name(hf_name)
        if name is None:
            return None
        if name in self.tensors:
            return name
        if name.endswith(".attn_kv_b.weight") and name.replace("attn_kv_b", "attn_k_b") in self.tensors:
            return name  # rebuilt from the split form
        return None

    def __contains__(self, hf_name: str) -> bool:
        return self._gguf(hf_name) is not None

    def _load(self, names: list[str]) -> None:
        try:
            data = self._read(self.path, names)
        except RuntimeError as e:
            raise UnsupportedModel(str(e)) from None
        for n, b in zip(names, data):
            dims = self.tensors[n]["dims"]
            self._values[n] = np.frombuffer(b, np.float32).reshape(tuple(reversed(dims)) if dims else ())

    def _value(self, name: str) -> npt.NDArray[np.float32]:
        block = name.split(".")[1] if name.startswith("blk.") else None
        if name not in self._values:
            if block is not None and block != self._block:
                # One decoder block at a time: every non-expert tensor of it in one read.
                self._values = {}
                self._block = block
                prefix = f"blk.{block}."
                self._load([n for n in self.tensors if n.startswith(prefix) and not _EXPERT.search(n)])
            if name not in self._values:
                self._load([name])
        return self._values[name]

    def _kv_b(self, name: str) -> npt.NDArray[np.float32]:
        """attn_kv_b as [heads * (nope + v)][rank], from the split attn_k_b / attn_v_b when the file has those."""
        if name in self.tensors:
            return self._value(name)
        k_b = self._value(name.replace("attn_kv_b", "attn_k_b"))  # [heads][rank][nope]
        v_b = self._value(name.replace("attn_kv_b", "attn_v_b"))  # [heads][v][rank]
        k_b = k_b.reshape(v_b.shape[0], -1, k_b.shape[-1])
        v_b = v_b.reshape(v_b.shape[0], -1, k_b.shape[1])
        return np.concatenate([k_b.transpose(0, 2, 1), v_b], axis=1).reshape(-1, k_b.shape[1])

    def f32(self, hf_name: str) -> npt.NDArray[np.float32]:
        """The tensor as a C-contiguous f32 array in the Hugging Face shape."""
        name = self._gguf(hf_name)
        if name is None:
            raise UnsupportedModel(f"{self.path}: no tensor {gguf_name(hf_name) or hf_name} (for {hf_name})")
        w = self._kv_b(name) if name.endswith(".attn_kv_b.weight") else self._value(name)
        if hf_name.endswith("shared_expert_gate.weight"):
            w = w.reshape(1, -1)
        if self.config.get("model_type") == "mixtral" and re.search(r"\.attn_[qk]\.weight$", name):
            c = self.config
            heads = c["num_attention_heads"] if ".attn_q." in name else c["num_key_value_heads"]
            w = unpermute_rows(w, heads)
        return np.ascontiguousarray(w, dtype=np.float32)

    def first(self, *names: str) -> npt.NDArray[np.float32]:
        for n in names:
            if n in self:
                return self.f32(n)
        raise UnsupportedModel(f"{self.path}: has none of {', '.join(filter(None, map(gguf_name, names)))}")

    def close(self) -> None:
        self._values, self._block = {}, None
