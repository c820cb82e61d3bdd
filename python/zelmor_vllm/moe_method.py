"""The fused-MoE method of the `zelmor` quantization: vLLM's layer keeps its
router, zelmor computes the routed experts.

vLLM allocates no expert tensors: the layer's `w13_weight`/`w2_weight` are
empty placeholders whose loader drops each checkpoint expert tensor as it
streams past. After loading, the layer takes the process's `ZelmorEngine`
(experts from zelmor's caches of the same model directory). Per step, the
router's top-k ids and weights of all the step's tokens go unchanged to
`forward_moe_direct`, which runs the batch grouped by expert (each touched
expert read once) and writes bf16 rows in place.

The call is wrapped in a custom op so that vLLM's torch.compile graphs treat
it as opaque (a fixed-shape result like its input).
"""

from __future__ import annotations

import torch
from vllm.distributed import get_pp_group
from vllm.distributed.utils import get_pp_indices
from vllm.model_executor.layers.fused_moe.activation import MoEActivation
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.models.utils import extract_layer_index
from vllm.utils.torch_utils import direct_register_custom_op

from .engines import engine_for, moe_layer_range, resolve_model_dir
from .settings import UnsupportedSetting

# Engines by slot, so the custom op takes plain integers.
_ENGINE_SLOTS: list = []


def _drop_expert_weight(param, loaded_weight, *args, return_success=False, **kwargs):
    """Checkpoint expert tensors are not kept: zelmor loads its own copy."""
    return True if return_success else None


def _zelmor_moe(x: torch.Tensor, topk_weights: torch.Tensor, topk_ids: torch.Tensor, engine_slot: int,
                moe_layer_idx: int) -> torch.Tensor:
    engine = _ENGINE_SLOTS[engine_slot]
    n = x.shape[0]
    # Host copies where vLLM runs on an accelerator; no-ops on the CPU build.
    act = x.to(device="cpu", dtype=torch.bfloat16).contiguous()
    ids = topk_ids.to(device="cpu", dtype=torch.int32).contiguous()
    weights = topk_weights.to(device="cpu", dtype=torch.float32).contiguous()
    out = torch.empty((n, x.shape[1]), dtype=torch.bfloat16)
    if n:
        engine.forward_moe_direct(moe_layer_idx, act.data_ptr(), ids.data_ptr(), weights.data_ptr(), out.data_ptr(),
                                  n, ids.shape[1])
    return out.to(device=x.device, dtype=x.dtype)


def _zelmor_moe_fake(x: torch.Tensor, topk_weights: torch.Tensor, topk_ids: torch.Tensor, engine_slot: int,
                     moe_layer_idx: int) -> torch.Tensor:
    return torch.empty_like(x)


direct_register_custom_op(op_name="zelmor_moe", op_func=_zelmor_moe, fake_impl=_zelmor_moe_fake)


def stage_moe_layers(host_config) -> tuple[int, int]:
    """The MoE layers (first index, count) of this pipeline stage's decoder
    layers, as vLLM splits them (VLLM_PP_LAYER_PARTITION included)."""
    pp = get_pp_group()
    first, end = get_pp_indices(host_config.num_layers, pp.rank_in_group, pp.world_size)
    return moe_layer_range(host_config, first, end)


class ZelmorMoEMethod(FusedMoEMethodBase):
    def __init__(self, moe, config, prefix: str):
        super().__init__(moe)
        parallel = {"tensor": moe.tp_size, "expert": moe.ep_size, "data": moe.dp_size}
        split = [f"{k} parallel size {v}" for k, v in parallel.items() if v > 1]
        if split:
            raise UnsupportedSetting(
                f"zelmor: {', '.join(split)} is not supported for the MoE layers: zelmor computes every expert of "
                "a layer on its node (use pipeline parallelism across nodes)")
        if moe.activation != MoEActivation.SILU:
            raise UnsupportedSetting(f"zelmor: expert activation {moe.activation.value!r} is not supported (only silu)")
        if moe.has_bias:
            raise UnsupportedSetting("zelmor: expert biases are not supported by the vLLM plugin")
        if config.host_config is None:
            raise UnsupportedSetting("zelmor: the model's configuration was not checked (vLLM did not pass it)")
        self.config = config
        self.layer_name = prefix
        index = config.host_config.moe_layer_index(extract_layer_index(prefix))
        self.moe_layer_idx = index  # among the model's MoE layers; the engine's index once loaded
        self.engine_slot: int | None = None

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        for name in ("w13_weight", "w2_weight"):
            p = torch.nn.Parameter(torch.empty(0, dtype=params_dtype), requires_grad=False)
            p.weight_loader = _drop_expert_weight
            layer.register_parameter(name, p)
        self.num_experts = num_experts
        self.hidden_size = hidden_size
        self.intermediate_size = intermediate_size_per_partition

    def process_weights_after_loading(self, layer) -> None:
        if self.engine_slot is not None:
            return
        cfg = self.config
        moe_layers = stage_moe_layers(cfg.host_config)
        engine = engine_for(resolve_model_dir(cfg.model, cfg.revision), cfg.settings, self.hidden_size,
                            self.intermediate_size, moe_layers)
        local = self.moe_layer_idx - moe_layers[0]
        if not 0 <= local < engine.num_moe_layers() or engine.num_experts() != self.num_experts:
            raise RuntimeError(
                f"zelmor: {self.layer_name} (MoE layer {self.moe_layer_idx}, {self.num_experts} experts) is not in the "
                f"loaded experts ({engine.num_moe_layers()} layers from {moe_layers[0]}, {engine.num_experts()} "
                "experts each)")
        self.moe_layer_idx = local
        if engine not in _ENGINE_SLOTS:
            _ENGINE_SLOTS.append(engine)
        self.engine_slot = _ENGINE_SLOTS.index(engine)

    def get_fused_moe_quant_config(self, layer):
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        if layer.apply_router_weight_on_input:
            raise UnsupportedSetting("zelmor: router weights applied on the input are not supported")
        return torch.ops.vllm.zelmor_moe(x, topk_weights, topk_ids, self.engine_slot, self.moe_layer_idx)
