"""Set-up of the vLLM plugin tests (run in the vLLM virtualenv, with this
tree's `build/` and `python/` on PYTHONPATH): the plugin's entry point made
visible to vLLM's plugin loader in this process and every process vLLM
starts, and the tiny Qwen3-MoE model the tests serve."""
import os

import pytest

from zelmor_vllm.source_tree import expose_entry_points

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The plugin's entry point as an install declares it, without installing the C++ build.
expose_entry_points(ROOT, os.path.join(os.environ.get("TMPDIR", "/tmp"), f"zelmor-vllm-entry-{os.getpid()}"))
# vLLM on a shared 2-core machine: no usage reports, no hub look-ups.
os.environ.setdefault("VLLM_NO_USAGE_STATS", "1")
os.environ.setdefault("HF_HUB_OFFLINE", "1")


# Tiny Qwen3-MoE: head_dim 32 for vLLM's CPU attention, widths that group by 64, and
# weights large enough that the next-token distributions are peaked (no greedy near-ties).
TINY = dict(hidden_size=128, head_dim=32, moe_intermediate_size=64, max_position_embeddings=512,
            initializer_range=0.15)


@pytest.fixture(scope="session")
def tiny_qwen3(tmp_path_factory):
    from host_models import write_tiny_model

    path = str(tmp_path_factory.mktemp("qwen3_moe"))
    model = write_tiny_model(path, "qwen3_moe", **TINY)
    return path, model


@pytest.fixture(scope="session")
def qwen3_runs(tiny_qwen3):
    """vLLM's offline runs of the tiny Qwen3-MoE, unquantized (None) and with the plugin at 8 and 4 bits,
    in one process: the single-process references of several test files."""
    from vllm_oracle import offline_runs

    plain, int8, int4 = offline_runs(tiny_qwen3[0], [{}] + [{"quantization": "zelmor", "settings": {"bits": b}}
                                                            for b in (8, 4)])
    return {None: plain, 8: int8, 4: int4}
