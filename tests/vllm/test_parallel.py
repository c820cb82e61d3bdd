"""Tensor and expert parallelism on one machine (two worker processes): each
rank computes a disjoint share of every MoE layer's experts and vLLM's
all-reduce adds the shares up, so the run equals the single-process one
within what vLLM's own split moves; pipeline parallelism as vLLM 0.32's CPU
build runs it."""
import os
import types

import numpy as np
import pytest
import torch
from vllm_oracle import assert_same_greedy_tokens, centered, offline_runs

from zelmor_vllm.moe_method import ZelmorMoEMethod, owned_experts
from zelmor_vllm.settings import UnsupportedSetting

INT8 = {"quantization": "zelmor", "settings": {"bits": 8}}
SPLITS = {"tp2": {"tp": 2}, "tp2_ep": {"tp": 2, "ep": True}}


@pytest.fixture(scope="module")
def parallel_runs(tiny_qwen3, qwen3_runs):
    # vLLM's CPU workers bind their threads to CPUs; it cannot choose two sets on one NUMA node by itself.
    cpus = sorted(os.sched_getaffinity(0))
    names = ["plain_tp2", *SPLITS, "pp2"]
    runs = [{"tp": 2}] + [{**INT8, **split} for split in SPLITS.values()] + [{**INT8, "pp": 2}]
    out = offline_runs(tiny_qwen3[0], runs, timeout_s=1800, errors_as_results=True,
                       env={"VLLM_CPU_OMP_THREADS_BIND": f"{cpus[0]}|{cpus[-1]}"})
    return {"plain": qwen3_runs[None], "int8": qwen3_runs[8], **dict(zip(names, out))}


def rel(a, b):
    return float(np.linalg.norm(centered(a) - centered(b)) / np.linalg.norm(centered(b)))


@pytest.mark.parametrize("split", list(SPLITS))
def test_split_experts_compute_the_single_process_result(parallel_runs, split):
    for name in ("plain", "plain_tp2", "int8", split):
        assert not isinstance(parallel_runs[name], str), parallel_runs[name]
    plain, plain_tp2, whole, got = (parallel_runs[n] for n in ("plain", "plain_tp2", "int8", split))
    # vLLM's own split of attention and dense layers sums bf16 partial results across ranks, which moves
    # these tiny models' log-probabilities by ~0.07 (more than INT8 experts do, ~0.02). The plugin's split
    # moves its run no further than that; an expert computed by both ranks or by neither would.
    assert rel(got.logprobs, whole.logprobs) < 1.25 * rel(plain_tp2.logprobs, plain.logprobs), (
        rel(got.logprobs, whole.logprobs), rel(plain_tp2.logprobs, plain.logprobs))
    assert_same_greedy_tokens(whole, got)


@pytest.mark.parametrize("num_experts,ranks", [(8, 2), (6, 4), (128, 3)])
def test_tensor_parallel_ranks_own_disjoint_blocks_of_every_expert(num_experts, ranks):
    shares = torch.stack([owned_experts(num_experts, ranks, r, None) for r in range(ranks)])
    assert torch.equal(shares.sum(0), torch.ones(num_experts, dtype=torch.int64))
    assert all(s.any() for s in shares)
    # contiguous blocks: rank r's experts all come before rank r + 1's
    firsts = [int(s.nonzero()[0]) for s in shares]
    assert firsts == sorted(firsts)


def test_expert_parallel_ranks_own_what_vllm_placed_on_them():
    expert_map = torch.tensor([-1, 0, -1, 1, -1, 2])
    assert owned_experts(6, 2, 1, expert_map).tolist() == [False, True, False, True, False, True]


@pytest.mark.parametrize("family,sizes,expected", [
    ("qwen2_moe", {"tp_size": 2}, "tensor or expert parallel size 2 is not supported for qwen2_moe: zelmor adds "
                                  "the shared expert inside its forward, so every rank would add it"),
    ("deepseek_v3", {"ep_size": 2, "ep_rank": 1}, "tensor or expert parallel size 2 is not supported for deepseek_v3"),
    ("qwen3_moe", {"dp_size": 2}, "data parallel size 2 is not supported for the MoE layers"),
])
def test_splits_the_plugin_cannot_compute_are_refused(family, sizes, expected):
    from host_models import hf_config
    from zelmor_host.model_config import parse_model_config

    moe = types.SimpleNamespace(**{"tp_size": 1, "tp_rank": 0, "ep_size": 1, "ep_rank": 0, "dp_size": 1, **sizes})
    config = types.SimpleNamespace(host_config=parse_model_config(hf_config(family).to_dict()))
    with pytest.raises(UnsupportedSetting, match="^zelmor: " + expected):
        ZelmorMoEMethod(moe, config, "model.layers.1.mlp.experts")


def test_pipeline_parallel_fails_in_vllm_cpu_build(parallel_runs):
    # vLLM 0.32's CPU engine fails the first step of two pipeline stages, with or without the plugin (its
    # scheduler finds no output for the request): when a later vLLM runs it, this test fails and the
    # README's paragraph on pipeline parallelism changes.
    assert isinstance(parallel_runs["pp2"], str) and parallel_runs["pp2"].startswith("KeyError"), (
        parallel_runs["pp2"])
