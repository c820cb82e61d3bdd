"""Pipeline-parallel stages: each stage's engine loads only the experts of the
decoder layers vLLM gives that stage, and its layer 0 is the stage's first
MoE layer."""
import types

import numpy as np
import pytest
import torch
import zelmor

from zelmor_vllm import moe_method
from zelmor_vllm.engines import engine_for
from zelmor_vllm.settings import Settings


@pytest.mark.parametrize("family,pp_size,partition", [
    ("qwen3_moe", 2, None),
    ("qwen3_moe", 3, None),
    ("deepseek_v2", 2, None),  # a leading dense layer: stage 0 holds one MoE layer fewer
    ("deepseek_v2", 2, "1,3"),  # stage 0 holds the dense layer only: no experts
])
def test_each_stage_asks_for_the_moe_layers_of_its_decoder_layers(monkeypatch, family, pp_size, partition):
    from host_models import hf_config
    from vllm.distributed.utils import get_pp_indices
    from zelmor_host.model_config import parse_model_config

    if partition:
        monkeypatch.setenv("VLLM_PP_LAYER_PARTITION", partition)
    host = parse_model_config(hf_config(family).to_dict())
    seen = []
    for rank in range(pp_size):
        monkeypatch.setattr(moe_method, "get_pp_group",
                            lambda rank=rank: types.SimpleNamespace(rank_in_group=rank, world_size=pp_size))
        start, count = moe_method.stage_moe_layers(host)
        first, end = get_pp_indices(host.num_layers, rank, pp_size)
        wanted = [host.moe_layer_index(i) for i in range(first, end) if host.mlp[i] == "moe"]
        assert list(range(start, start + count)) == wanted, (rank, first, end)
        if not wanted:
            assert count == 0
        seen += wanted
    assert seen == list(range(host.mlp.count("moe")))


def test_stage_engine_holds_only_its_layers_and_computes_them_as_the_whole_model(tiny_qwen3):
    path, model = tiny_qwen3
    cfg = model.config
    h, inter, top_k = cfg.hidden_size, cfg.moe_intermediate_size, cfg.num_experts_per_tok
    whole = engine_for(path, Settings(bits=8, group_size=64), h, inter, (0, cfg.num_hidden_layers))
    stage = engine_for(path, Settings(bits=8, group_size=64), h, inter, (2, 2))
    assert (whole.num_moe_layers(), stage.num_moe_layers()) == (cfg.num_hidden_layers, 2)

    rng = np.random.default_rng(3)
    n = 5
    act = torch.from_numpy(rng.standard_normal((n, h), dtype=np.float32)).bfloat16()
    ids = torch.from_numpy(np.stack([rng.choice(cfg.num_experts, top_k, replace=False) for _ in range(n)])
                           .astype(np.int32))
    weights = torch.from_numpy(rng.random((n, top_k), dtype=np.float32))

    def run(engine, layer):
        out = torch.empty((n, h), dtype=torch.bfloat16)
        engine.forward_moe_direct(layer, act.data_ptr(), ids.data_ptr(), weights.data_ptr(), out.data_ptr(), n, top_k)
        return out

    for local in range(2):
        assert torch.equal(run(stage, local), run(whole, 2 + local))
    with pytest.raises(zelmor.InternalFault, match="moe_layer_idx 2 out of range: 2 MoE layers loaded"):
        run(stage, 2)
