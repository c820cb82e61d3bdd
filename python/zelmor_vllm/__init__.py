"""vLLM plugin: `vllm serve MODEL --quantization zelmor` keeps attention, dense
layers, scheduling and the server in vLLM and computes the routed experts of
every MoE layer on the CPU with `zelmor.ZelmorEngine`.

vLLM calls `register` in each of its processes (entry point group
`vllm.general_plugins`); importing this package alone pulls in neither vLLM
nor the native module.
"""

__all__ = ["register"]

QUANTIZATION_NAME = "zelmor"


def register():
    """Registers the `zelmor` quantization method with vLLM (idempotent)."""
    from . import quant_config  # noqa: F401, PLC0415  (the decorator registers it)
    from .start_errors import install  # noqa: PLC0415

    install()
