"""The end of `make demo`: a short generation through the whole pipeline on a
synthetic model (random weights, so random text), with the tok/s line."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from .cli import generate_main
from .synthetic_model import write_synthetic_full_model


def main(argv: Sequence[str] | None = None) -> int:
    from .cli import Parser  # noqa: PLC0415

    parser = Parser(prog="zelmor-demo-generate", description=__doc__)
    parser.add_argument("--model-dir", required=True, help="where the synthetic model lives")
    parser.add_argument("--max-tokens", type=int, default=16)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)
    print(f"== short generation on a synthetic model in {args.model_dir} (random weights: random text)", flush=True)
    write_synthetic_full_model(args.model_dir)
    import zelmor  # noqa: PLC0415

    if not hasattr(zelmor.CpuDecodeStore, "decode_step"):
        # Said plainly rather than failing the whole demo on a partial build.
        print("generation not run: this build of zelmor has no decode step yet", flush=True)
        return 0
    return generate_main(["--model-dir", args.model_dir, "--prompt", "the quick brown fox", "--max-tokens",
                          str(args.max_tokens), "--threads", str(args.threads), "--max-seq", "256"])


if __name__ == "__main__":
    sys.exit(main())
