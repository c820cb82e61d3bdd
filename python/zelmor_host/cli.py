"""`zelmor-generate` and `zelmor-bench`. Errors a user can cause (not a model
directory, an unsupported family, a missing tokenizer, a file the module
rejects) are one line on stderr and exit status 2, never a traceback."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

from .model_config import UnsupportedModel

EXIT_USAGE = 2


def _fail(prog, message):
    print(f"{prog}: error: {message}", file=sys.stderr, flush=True)
    return EXIT_USAGE


def _user_errors():
    """Exception types that mean bad input, not a bug in the host."""
    kinds = [UnsupportedModel, OSError, ValueError, RuntimeError]
    try:
        import zelmor  # noqa: PLC0415

        kinds.append(zelmor.InternalFault)
    except ImportError:
        pass
    return tuple(kinds)


def _progress_bar():
    try:
        from tqdm import tqdm  # noqa: PLC0415
    except ImportError:
        return None

    def start(label, total):
        bar = tqdm(total=total, desc=label, unit="layer", file=sys.stderr, leave=False)

        def advance(n):
            bar.update(n)
            if bar.n >= total:
                bar.close()

        return advance

    return start


def _common(parser):
    parser.add_argument("--model-dir", required=True, help="Hugging Face model directory")
    parser.add_argument("--gguf", help="GGUF file for the CPU experts")
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4, help="weight width (default: 4)")
    parser.add_argument("--threads", type=int, help="worker pool size (default: all CPUs)")
    parser.add_argument("--max-seq", type=int, default=4096, help="cache length in positions (default: 4096)")


def _load(args):
    from .model import Model  # noqa: PLC0415

    bound_threads(args.threads)
    return Model.from_pretrained(args.model_dir, bits=args.bits, gguf_path=args.gguf, threads=args.threads,
                                 max_seq=args.max_seq, progress=_progress_bar())


def _summary(g):
    return (f"prompt: {g.prompt_tokens} tokens, {g.prefill_tok_s:.2f} tok/s | generated: {len(g.ids)} tokens, "
            f"{g.decode_tok_s:.2f} tok/s | time to first token: {g.time_to_first_token_s:.3f}s")


def generate_main(argv=None):
    parser = argparse.ArgumentParser(prog="zelmor-generate", description="Stream text from a model on the CPU.")
    _common(parser)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--prompt", help="text to continue")
    what.add_argument("--chat", action="store_true", help="chat on stdin, one user message per line")
    parser.add_argument("--max-tokens", type=int, default=128)
    parser.add_argument("--temperature", type=float, default=0.0)
    parser.add_argument("--top-k", type=int, default=0)
    parser.add_argument("--top-p", type=float, default=1.0)
    args = parser.parse_args(argv)
    prog = parser.prog
    if args.max_tokens < 0 or (args.threads is not None and args.threads < 1):
        return _fail(prog, "--max-tokens must be >= 0 and --threads >= 1")
    try:
        model = _load(args)
        sampling = dict(max_tokens=args.max_tokens, temperature=args.temperature, top_k=args.top_k,
                        top_p=args.top_p)
        if not args.chat:
            g = model.generate(args.prompt, **sampling)
            print(flush=True)
            print(_summary(g), file=sys.stderr, flush=True)
            return 0
        messages = []
        for line in sys.stdin:
            messages.append({"role": "user", "content": line.rstrip("\n")})
            g = model.chat(messages, **sampling)
            if g.dropped_messages:
                del messages[:g.dropped_messages]
                print(f"context full (--max-seq {args.max_seq}): left out the oldest {g.dropped_messages} "
                      "messages", file=sys.stderr, flush=True)
            messages.append({"role": "assistant", "content": g.text})
            print(flush=True)
            print(_summary(g), file=sys.stderr, flush=True)
        return 0
    except _user_errors() as e:
        return _fail(prog, str(e).splitlines()[0] if str(e) else type(e).__name__)
    except KeyboardInterrupt:
        return 130


def bound_threads(threads):
    """Keeps the process on `threads` cores: every thread it has (library
    pools started at import included) and every thread it starts later
    inherit a mask of that many of the CPUs it may use, and the library pools
    that size themselves from the environment are told the same count."""
    if threads is None:
        return
    for var in ("RAYON_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(threads)
    allowed = sorted(os.sched_getaffinity(0))
    cpus = set(allowed[:threads])
    if len(cpus) == len(allowed):
        return
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:  # a thread that ended meanwhile
            pass
    torch = sys.modules.get("torch")
    if torch is not None:
        torch.set_num_threads(threads)


def stream_read_gbs(threads=1, nbytes=1 << 30, repeats=3):
    """Streaming-read bandwidth of this machine in GB/s with `threads`
    threads, each summing its own slice of `nbytes` (numpy's sum runs without
    the GIL): the yardstick for weights read per token at that thread count."""
    from concurrent.futures import ThreadPoolExecutor  # noqa: PLC0415

    import numpy as np  # noqa: PLC0415

    a = np.ones(nbytes // 8, dtype=np.float64)
    parts = np.array_split(a, threads)
    best = float("inf")
    with ThreadPoolExecutor(threads) as ex:
        list(ex.map(np.sum, parts))  # threads started and pages touched before timing
        for _ in range(repeats):
            t = time.perf_counter()
            list(ex.map(np.sum, parts))
            best = min(best, time.perf_counter() - t)
    return nbytes / best / 1e9


def _table(rows):
    header = ("model", "bits", "threads", "test", "t/s")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(5)]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
             "| " + " | ".join("-" * w for w in widths) + " |"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join(lines)


def _stats(samples):
    return statistics.mean(samples), (statistics.stdev(samples) if len(samples) > 1 else 0.0)


def weight_bytes_per_token(model):
    """Bytes of weights one generated token reads: every decode-store matrix
    and router gate, plus top-k routed experts per MoE layer."""
    cfg = model.config
    expert = 3 * cfg.hidden_size * cfg.moe_intermediate_size
    per_expert = expert * model.bits // 8 + expert // model.engine.group_size() * 2
    moe_layers = sum(1 for k in cfg.mlp if k == "moe")
    return model.store.total_bytes() + moe_layers * cfg.topk * per_expert


def _bench_model(args):
    from .model import Model  # noqa: PLC0415

    model = Model.from_pretrained(args.model_dir, bits=args.bits, gguf_path=args.gguf, threads=args.threads,
                                  max_seq=args.prompt_tokens + args.gen_tokens + 1, progress=_progress_bar())
    ids = [i % model.config.vocab_size for i in range(7, 7 + 31 * args.prompt_tokens, 31)]
    pp, tg = [], []
    for _ in range(args.repetitions):
        model.reset()
        t = time.perf_counter()
        model.prefill(ids)
        pp.append(args.prompt_tokens / (time.perf_counter() - t))
        # The prompt's rows are kept: generation starts right after them.
        g = model.generate(ids, max_tokens=args.gen_tokens, stop=[], stream=False, keep_cache=True)
        tg.append(len(g.ids) / g.decode_s)
    return os.path.basename(os.path.normpath(args.model_dir)), pp, tg, weight_bytes_per_token(model)


def _bench_config(args):
    import zelmor  # noqa: PLC0415

    if not os.path.isfile(args.config):
        raise UnsupportedModel(f"no such config file: {args.config}")
    pp, tg, per_tok = [], [], 0
    for _ in range(args.repetitions):
        r = zelmor.bench_decode_synthetic(args.config, num_steps=args.gen_tokens, warmup=2, num_bits=args.bits,
                                          max_experts=args.max_experts, num_threads=args.threads,
                                          prompt_tokens=args.prompt_tokens)
        pp.append(r["pp_tok_s"])
        tg.append(r["tg_tok_s"])
        per_tok = r["weight_bytes_per_token"]
    return os.path.splitext(os.path.basename(args.config))[0], pp, tg, per_tok


def bench_main(argv=None):
    parser = argparse.ArgumentParser(prog="zelmor-bench", description="Prefill and generation speed on the CPU.")
    src = parser.add_mutually_exclusive_group(required=True)
    src.add_argument("--model-dir", help="Hugging Face model directory")
    src.add_argument("--config", help="config.json: synthetic weights of that shape (bench_decode_synthetic)")
    parser.add_argument("--gguf", help="--model-dir: GGUF file for the CPU experts (converted or native)")
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="cores the process uses (default: all CPUs)")
    parser.add_argument("-p", "--prompt-tokens", type=int, default=512, help="pp test length (default: 512)")
    parser.add_argument("-n", "--gen-tokens", type=int, default=64, help="tg test length (default: 64)")
    parser.add_argument("-r", "--repetitions", type=int, help="repetitions (default: 3; --config: 1, each one "
                        "rebuilds the synthetic weights)")
    parser.add_argument("--max-experts", type=int, default=0, help="--config: experts allocated per layer (0: all)")
    parser.add_argument("--output", choices=("table", "json"), default="table", help="result format")
    args = parser.parse_args(argv)
    prog = parser.prog
    if args.repetitions is None:
        args.repetitions = 1 if args.config else 3
    if min(args.prompt_tokens, args.gen_tokens, args.repetitions, args.threads) < 1:
        return _fail(prog, "-p, -n, -r and --threads must be at least 1")
    if args.gguf and not args.model_dir:
        return _fail(prog, "--gguf needs --model-dir")
    try:
        bound_threads(args.threads)
        name, pp, tg, per_tok = _bench_config(args) if args.config else _bench_model(args)
        bw = stream_read_gbs(args.threads)
        (pp_mean, pp_sd), (tg_mean, tg_sd) = _stats(pp), _stats(tg)
        rate = per_tok * tg_mean / 1e9
        if args.output == "json":
            print(json.dumps({
                "model": name, "bits": args.bits, "threads": args.threads,
                "pp": {"tokens": args.prompt_tokens, "tok_s": pp_mean, "sd": pp_sd},
                "tg": {"tokens": args.gen_tokens, "tok_s": tg_mean, "sd": tg_sd},
                "weight_bytes_per_token": per_tok, "tg_gbs": rate, "stream_read_gbs": bw,
                "tg_share_of_stream_read": rate / bw}), flush=True)
            return 0
        rows = [(name, args.bits, args.threads, f"pp{args.prompt_tokens}", f"{pp_mean:.2f} ± {pp_sd:.2f}"),
                (name, args.bits, args.threads, f"tg{args.gen_tokens}", f"{tg_mean:.2f} ± {tg_sd:.2f}")]
        print(_table(rows), flush=True)
        print(f"weights read per generated token: {per_tok / 1e6:.1f} MB; at tg speed {rate:.2f} GB/s = "
              f"{100 * rate / bw:.1f}% of streaming read ({bw:.1f} GB/s at {args.threads} threads, same run)",
              flush=True)
        return 0
    except _user_errors() as e:
        return _fail(prog, str(e).splitlines()[0] if str(e) else type(e).__name__)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(generate_main())
