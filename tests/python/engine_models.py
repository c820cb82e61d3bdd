"""Tiny model directories for the engine tests, with the numpy reference
experts built from the same bf16 tensors the engine loads."""
from __future__ import annotations

import numpy as np

import moe_reference as ref
from safetensors_files import bf16_bits, moe_tensors, tiny_config, write_model_dir


class Model:
    def __init__(self, path, group_size=32, num_bits=4, **config_kw):
        biases = config_kw.pop("expert_biases", False)
        self.config = tiny_config(**config_kw)
        self.tensors = moe_tensors(self.config, expert_biases=biases, seed=5)
        write_model_dir(str(path), self.config, self.tensors)
        self.path = str(path)
        self.group_size = group_size
        self.num_bits = num_bits
        c = self.config
        self.H, self.I, self.E = c["hidden_size"], c["moe_intermediate_size"], c["n_routed_experts"]
        self.first = c.get("first_k_dense_replace", 0)
        self.swiglu_limit = float(c.get("swiglu_limit", 0.0))
        self.rsf = float(c.get("routed_scaling_factor", 1.0))
        self._experts = {}

    def _bits(self, name):
        return bf16_bits(self.tensors[name])

    def experts(self, layer):
        """Reference experts and shared expert of MoE layer `layer`."""
        if layer not in self._experts:
            base = f"model.layers.{self.first + layer}.mlp"
            biases = [None] * self.E
            if f"{base}.experts.gate_up_proj_bias" in self.tensors:
                gu = self.tensors[f"{base}.experts.gate_up_proj_bias"].astype(np.float32)
                dn = self.tensors[f"{base}.experts.down_proj_bias"].astype(np.float32)
                biases = [(gu[e, 0::2].copy(), gu[e, 1::2].copy(), dn[e].copy()) for e in range(self.E)]
            routed = [
                ref.Expert(*(self._bits(f"{base}.experts.{e}.{p}_proj.weight") for p in ("gate", "up", "down")),
                           self.group_size, self.num_bits, biases[e])
                for e in range(self.E)
            ]
            shared = None
            if self.config.get("n_shared_experts", 0):
                shared = ref.Expert(*(self._bits(f"{base}.shared_experts.{p}_proj.weight")
                                      for p in ("gate", "up", "down")), self.group_size, self.num_bits)
            self._experts[layer] = (routed, shared)
        return self._experts[layer]

    def forward(self, layer, act_bits, ids, weights, with_shared=True):
        routed, shared = self.experts(layer)
        return ref.layer_forward(act_bits, routed, ids, weights, shared if with_shared else None, self.rsf,
                                 self.group_size, self.swiglu_limit)


def random_activation(rng, n):
    return ref.bf16_round(rng.standard_normal(n).astype(np.float32))


def assert_close(got, want, rel=1e-5):
    got = np.asarray(got, np.float32)
    want = np.asarray(want, np.float32)
    scale = float(np.abs(want).max()) or 1.0
    err = float(np.abs(got - want).max())
    assert err <= rel * scale, f"max error {err} vs scale {scale}"
