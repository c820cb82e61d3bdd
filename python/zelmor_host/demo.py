"""`zelmor-demo`: the system check, then the worker pool and NUMA layout this
machine gives the runtime."""

import argparse
import os
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zelmor-demo", description=__doc__)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="worker pool size (default: all CPUs)")
    args = parser.parse_args(argv)
    if args.threads < 1:
        parser.error("--threads must be at least 1")

    # The logger reads its filter once, at import.
    os.environ.setdefault("ZELMOR_LOG", "info")
    import zelmor  # noqa: PLC0415

    print("== zelmor system check", flush=True)
    zelmor.system_check()
    print(f"== worker pool and NUMA topology ({args.threads} threads)", flush=True)
    engine = zelmor.ZelmorEngine(parallel=True, num_threads=args.threads)
    print(f"engine ready: parallel={engine.is_parallel()}, model loaded: no", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
