"""Tensor and expert parallelism on one machine (two worker processes): each
rank computes a disjoint share of every MoE layer's experts and vLLM's
all-reduce adds the shares up, so the run equals the single-process one
within bf16 rounding; pipeline parallelism as vLLM 0.32's CPU build runs it."""
import os

import numpy as np
import pytest
import torch
from vllm_oracle import assert_same_greedy_tokens, assert_within_expert_quantization, centered, offline_runs

from zelmor_vllm.moe_method import owned_experts
from zelmor_vllm.settings import Settings, expert_group_size

INT8 = {"quantization": "zelmor", "settings": {"bits": 8}}
SPLITS = {"tp2": {"tp": 2}, "tp2_ep": {"tp": 2, "ep": True}}


@pytest.fixture(scope="module")
def parallel_runs(tiny_qwen3):
    # vLLM's CPU workers bind their threads to CPUs; it cannot choose two sets on one NUMA node by itself.
    cpus = sorted(os.sched_getaffinity(0))
    runs = [{}, INT8] + [{**INT8, **split} for split in SPLITS.values()] + [{**INT8, "pp": 2}]
    out = offline_runs(tiny_qwen3[0], runs, timeout_s=1800, errors_as_results=True,
                       env={"VLLM_CPU_OMP_THREADS_BIND": f"{cpus[0]}|{cpus[-1]}"})
    return dict(zip(["plain", "int8"] + list(SPLITS) + ["pp2"], out))


def rel(a, b):
    return float(np.linalg.norm(centered(a) - centered(b)) / np.linalg.norm(centered(b)))


@pytest.mark.parametrize("split", list(SPLITS))
def test_split_experts_compute_the_single_process_result(tiny_qwen3, parallel_runs, split):
    from zelmor_host.model_config import parse_model_config

    _, model = tiny_qwen3
    for name in ("plain", "int8", split):
        assert not isinstance(parallel_runs[name], str), parallel_runs[name]
    plain, whole, got = parallel_runs["plain"], parallel_runs["int8"], parallel_runs[split]
    group = expert_group_size(Settings(bits=8), parse_model_config(model.config.to_dict()))
    assert_within_expert_quantization(model, group, 8, got.logprobs, plain.logprobs)
    # Splitting moves the result by bf16 rounding only (each rank's share is rounded before the sum), well
    # below what quantizing the experts moves it; an expert computed twice or by no rank would not be.
    assert rel(got.logprobs, whole.logprobs) < 0.25 * rel(whole.logprobs, plain.logprobs), (
        rel(got.logprobs, whole.logprobs), rel(whole.logprobs, plain.logprobs))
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


def test_pipeline_parallel_fails_in_vllm_cpu_build(parallel_runs):
    # vLLM 0.32's CPU model runner stops the second stage on its first step (with or without the plugin):
    # when a later vLLM runs it, this test fails and the README's paragraph on pipeline parallelism changes.
    assert isinstance(parallel_runs["pp2"], str) and "intermediate_tensors" in parallel_runs["pp2"], (
        parallel_runs["pp2"])
