"""`zelmor-demo`: the worker pool and NUMA layout, then one MoE model loaded
through the caches (the load runs and shows the system check) and a few
tokens through every MoE layer.

Without --model-dir it writes a small synthetic model (bf16 experts) and uses
that; a second run finds the caches built by the first and maps them."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence

from .cli_errors import UsageError, run


def _default_model_dir() -> str:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "zelmor", "synthetic-moe")


def main(argv: Sequence[str] | None = None) -> int:
    from .cli import Parser, physical_cores, usable_threads  # noqa: PLC0415

    parser = Parser(prog="zelmor-demo", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-t", "--threads", type=int, default=physical_cores(),
                        help="worker pool size (default: the physical cores, %(default)s)")
    parser.add_argument("--model-dir", help="Hugging Face MoE model directory (default: a synthetic model)")
    parser.add_argument("--synthetic-dir", default=_default_model_dir(),
                        help="where the synthetic model and its caches live (default: %(default)s)")
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4, help="CPU expert width (default: 4)")
    parser.add_argument("--tokens", type=int, default=16, help="tokens per MoE layer (default: 16)")
    parser.add_argument("--max-layers", type=int, help="load only this many MoE layers (at least 1)")
    args = parser.parse_args(argv)
    if args.threads < 1 or args.tokens < 1:
        parser.error("--threads and --tokens must be at least 1")
    args.threads = usable_threads(parser.prog, args.threads)
    if args.max_layers is not None and args.max_layers < 1:
        parser.error("--max-layers must be at least 1")
    if args.model_dir is not None and not os.path.isfile(os.path.join(args.model_dir, "config.json")):
        raise UsageError(f"--model-dir {args.model_dir}: no config.json there (expected a Hugging Face model directory)")

    # The logger reads its filter once, at import.
    os.environ.setdefault("ZELMOR_LOG", "info")
    import numpy as np  # noqa: PLC0415

    import zelmor  # noqa: PLC0415

    from .synthetic import (  # noqa: PLC0415
        bf16_bytes,
        bf16_to_f32,
        quantized_reference_moe,
        reference_moe,
        write_synthetic_moe,
    )

    print(f"== worker pool and NUMA topology ({args.threads} threads)", flush=True)
    engine = zelmor.ZelmorEngine(parallel=True, num_threads=args.threads)

    model_dir = args.model_dir
    if model_dir is None:
        model_dir = args.synthetic_dir
        print(f"== synthetic model in {model_dir}", flush=True)
        write_synthetic_moe(model_dir)
    print("== system check and load", flush=True)
    t0 = time.perf_counter()
    try:
        engine.load(model_dir, num_bits=args.bits, max_layers=args.max_layers)
    except (OSError, RuntimeError, ValueError) as e:
        from .load_errors import explain_load_failure  # noqa: PLC0415

        raise UsageError(explain_load_failure(e, model_dir)) from None
    load_s = time.perf_counter() - t0
    H, I, E, k = engine.hidden_size(), engine.intermediate_size(), engine.num_experts(), engine.top_k()
    layers = engine.num_moe_layers()
    print(f"loaded in {load_s:.2f}s: {layers} MoE layers, {E} experts (top-{k}), hidden={H}, intermediate={I}, "
          f"INT{engine.cpu_num_bits()} CPU / INT{engine.gpu_num_bits()} GPU, group_size={engine.group_size()}",
          flush=True)

    print(f"== {args.tokens} tokens through each MoE layer (moe_forward)", flush=True)
    rng = np.random.default_rng(1)
    expert_bytes = 3 * H * I * args.bits // 8 + 3 * H * I // engine.group_size() * 2
    total_s = 0.0
    for layer in range(layers):
        norms: list[float] = []
        for _ in range(args.tokens):
            x = bf16_bytes(rng.standard_normal(H))
            ids = [int(i) for i in rng.choice(E, size=k, replace=False)]
            r = rng.random(k)
            w = [float(v) for v in r / r.sum()]
            t = time.perf_counter()
            out = engine.moe_forward(layer, x, ids, w)
            total_s += time.perf_counter() - t
            norms.append(float(np.linalg.norm(np.frombuffer(out, dtype=np.float32))))
        line = f"layer {layer}: output norm mean {np.mean(norms):.4f}"
        if args.model_dir is None:
            # The synthetic model's weights are known: compare the last token with an unquantized f32 layer,
            # and show what quantizing the same weights alone costs, so the two can be read side by side.
            xf = bf16_to_f32(x)
            ref = reference_moe(model_dir, layer, xf, ids, w)
            quant = quantized_reference_moe(model_dir, layer, xf, ids, w, bits=engine.cpu_num_bits(),
                                            group_size=engine.group_size())
            got = np.frombuffer(out, dtype=np.float32)
            rel = np.linalg.norm(got - ref) / np.linalg.norm(ref)
            expected = np.linalg.norm(quant - ref) / np.linalg.norm(ref)
            line += (f", relative error vs unquantized f32 reference {rel:.4f} "
                     f"(INT{engine.cpu_num_bits()} quantization of these weights alone: {expected:.4f})")
        print(line, flush=True)
    calls = layers * args.tokens
    per_call = total_s / calls
    print(f"moe_forward: {per_call * 1e6:.1f} us per token and layer, routed expert weights read at "
          f"{k * expert_bytes / per_call / 1e9:.2f} GB/s", flush=True)
    return 0


def cli(argv: Sequence[str] | None = None) -> int:
    """The `zelmor-demo` entry point."""
    return run("zelmor-demo", main, argv)


if __name__ == "__main__":
    sys.exit(cli())
