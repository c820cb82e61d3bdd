"""The fused-MoE method of the `zelmor` quantization: vLLM's layer keeps its
router, zelmor computes the routed experts and, where the family has one, the
shared expert.

vLLM allocates no expert tensors: the layer's `w13_weight`/`w2_weight` are
empty placeholders whose loader drops each checkpoint expert tensor as it
streams past. After loading, the layer takes the process's `ZelmorEngine`
(experts from zelmor's caches of the same model directory). Per step, the
router's top-k ids and weights of all the step's tokens go unchanged to
`forward_moe_direct`, which runs the batch grouped by expert (each touched
expert read once) and writes bf16 rows in place.

Where the model has a shared expert, zelmor's forward adds it (and its
sigmoid gate, and the routed scaling factor) to the routed sum, so vLLM's
shared-expert module gets empty weights and is never run: the method claims
to overlap the shared expert itself, and hands zelmor's whole result to the
runner in the shared expert's output slot with a zero routed part (the
runner adds the two after scaling the routed part).

Under tensor or expert parallelism each rank computes whole experts, a
disjoint share of the layer's (its other slots go to the engine as skipped
ids), and vLLM's all-reduce after the layer adds the ranks' results.

The call is wrapped in a custom op so that vLLM's torch.compile graphs treat
it as opaque (a fixed-shape result like its input).
"""

from __future__ import annotations

import torch
from vllm.distributed import get_pp_group
from vllm.distributed.utils import get_pp_indices
from vllm.model_executor.layers.fused_moe.activation import MoEActivation
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.linear import LinearMethodBase
from vllm.model_executor.models.utils import extract_layer_index
from vllm.utils.torch_utils import direct_register_custom_op

from .engines import engine_for, moe_layer_range, resolve_model_dir
from .settings import UnsupportedSetting

# Engines by slot, so the custom op takes plain integers.
_ENGINE_SLOTS: list = []


def _drop_expert_weight(param, loaded_weight, *args, return_success=False, **kwargs):
    """Checkpoint expert tensors are not kept: zelmor loads its own copy."""
    return True if return_success else None


def _placeholder(layer, name, dtype, shape=None):
    """An expert parameter without storage. Loaders that copy checkpoint
    tensors straight into the parameter (GPT-OSS's) get a meta tensor of the
    full shape, which takes the copy and keeps nothing."""
    data = torch.empty(0, dtype=dtype) if shape is None else torch.empty(shape, dtype=dtype, device="meta")
    p = torch.nn.Parameter(data, requires_grad=False)
    p.weight_loader = _drop_expert_weight
    layer.register_parameter(name, p)


class SharedExpertLinearMethod(LinearMethodBase):
    """The projections of a shared expert that zelmor computes: no weights in vLLM."""

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        _placeholder(layer, "weight", params_dtype)

    def process_weights_after_loading(self, layer) -> None:
        pass

    def apply(self, layer, x, bias=None):
        raise RuntimeError("zelmor: the shared expert is computed in zelmor's MoE forward, not by vLLM")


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


def owned_experts(num_experts: int, ranks: int, rank: int, expert_map: torch.Tensor | None) -> torch.Tensor:
    """Which of a layer's experts this rank computes, as a bool per expert:
    vLLM's placement under expert parallelism (its expert_map), else
    contiguous blocks of num_experts / ranks."""
    if expert_map is not None:
        return (expert_map >= 0).to(device="cpu")
    return torch.arange(num_experts) * ranks // num_experts == rank


class ZelmorMoEMethod(FusedMoEMethodBase):
    def __init__(self, moe, config, prefix: str):
        super().__init__(moe)
        if moe.dp_size > 1:
            raise UnsupportedSetting(f"zelmor: data parallel size {moe.dp_size} is not supported for the MoE layers")
        if config.host_config is None:
            raise UnsupportedSetting("zelmor: the model's configuration was not checked (vLLM did not pass it)")
        # Tensor or expert parallel ranks each compute whole experts, a disjoint share of them; vLLM's all-reduce
        # after the layer adds the shares up (under tensor parallelism vLLM would split every expert's width).
        self.ranks, self.rank = (moe.ep_size, moe.ep_rank) if moe.ep_size > 1 else (moe.tp_size, moe.tp_rank)
        if self.ranks > 1 and config.host_config.shared_intermediate_size > 0:
            raise UnsupportedSetting(
                f"zelmor: tensor or expert parallel size {self.ranks} is not supported for "
                f"{config.host_config.family}: zelmor adds the shared expert inside its forward, so every rank "
                "would add it")
        # GPT-OSS experts: biases and the clamped SwiGLU, both read by zelmor from the same checkpoint.
        gpt_oss = config.host_config.family == "gpt_oss"
        if moe.activation != (MoEActivation.SWIGLUOAI if gpt_oss else MoEActivation.SILU):
            raise UnsupportedSetting(f"zelmor: expert activation {moe.activation.value!r} is not supported for "
                                     f"{config.host_config.family}")
        if moe.has_bias and not gpt_oss:
            raise UnsupportedSetting("zelmor: expert biases are not supported by the vLLM plugin")
        self.config = config
        self.computes_shared = config.host_config.shared_intermediate_size > 0
        self.layer_name = prefix
        index = config.host_config.moe_layer_index(extract_layer_index(prefix))
        self.moe_layer_idx = index  # among the model's MoE layers; the engine's index once loaded
        self.engine_slot: int | None = None

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        if self.moe.has_bias:
            e, h, i = num_experts, hidden_size, intermediate_size_per_partition
            shapes = {"w13_weight": (e, 2 * i, h), "w2_weight": (e, h, i), "w13_bias": (e, 2 * i), "w2_bias": (e, h)}
        else:
            shapes = dict.fromkeys(("w13_weight", "w2_weight"))
        for name, shape in shapes.items():
            _placeholder(layer, name, params_dtype, shape)
        if self.config.mxfp4_checkpoint:  # the blocks' scales stream past the same way
            for name in ("w13_weight_scale", "w2_weight_scale"):
                _placeholder(layer, name, torch.uint8)
        self.num_experts = self.moe.num_experts  # all of the layer's: vLLM's count is this rank's share under EP
        self.hidden_size = hidden_size
        # Under tensor parallelism vLLM's share of each expert's width; zelmor computes whole experts.
        self.intermediate_size = intermediate_size_per_partition * (self.moe.tp_size if self.moe.ep_size == 1 else 1)
        self.owned: torch.Tensor | None = None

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
        if self.ranks > 1:
            self.owned = owned_experts(self.num_experts, self.ranks, self.rank,
                                       layer.expert_map if self.moe.ep_size > 1 else None)
        if engine not in _ENGINE_SLOTS:
            _ENGINE_SLOTS.append(engine)
        self.engine_slot = _ENGINE_SLOTS.index(engine)

    def get_fused_moe_quant_config(self, layer):
        return None

    @property
    def mk_can_overlap_shared_experts(self) -> bool:
        # True keeps vLLM's runner from running its (empty) shared expert: zelmor adds it.
        return self.computes_shared

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        if layer.apply_router_weight_on_input:
            raise UnsupportedSetting("zelmor: router weights applied on the input are not supported")
        if self.owned is not None:  # the experts of other ranks: skipped slots (-1)
            topk_ids = torch.where(self.owned[topk_ids.long()], topk_ids, torch.full_like(topk_ids, -1))
        if not self.computes_shared:
            return torch.ops.vllm.zelmor_moe(x, topk_weights, topk_ids, self.engine_slot, self.moe_layer_idx)
        if shared_experts is None:
            raise UnsupportedSetting(f"zelmor: {self.layer_name} has a shared expert in config.json but vLLM's "
                                     "layer passes none")
        # zelmor scales the routed sum itself before adding the shared expert: undo a router that already did.
        if layer.routed_scaling_factor != 1.0:
            topk_weights = topk_weights / layer.routed_scaling_factor
        out = torch.ops.vllm.zelmor_moe(x, topk_weights, topk_ids, self.engine_slot, self.moe_layer_idx)
        shared_experts._output[shared_experts._output_idx] = out
        return torch.zeros_like(out)
