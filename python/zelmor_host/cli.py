"""`zelmor-generate` and `zelmor-bench`. Errors a user can cause (not a model
directory, an unsupported family, a missing tokenizer, a bad flag value, a file
the module rejects) are one line on stderr and exit status 2, never a
traceback."""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import statistics
import sys
import time

from .model_config import UnsupportedModel

EXIT_USAGE = 2


def version():
    try:
        from importlib.metadata import PackageNotFoundError, version as dist_version  # noqa: PLC0415

        return dist_version("zelmor")
    except (ImportError, PackageNotFoundError):
        return "0.1.0+source"


class DefaultsFormatter(argparse.HelpFormatter):
    """Shows each option's default, where it has one worth showing."""

    def _get_help_string(self, action):
        text = action.help or ""
        if "%(default)" not in text and action.default not in (None, False, [], argparse.SUPPRESS) \
                and action.option_strings:
            text += " (default: %(default)s)"
        return text


class Parser(argparse.ArgumentParser):
    """argparse with one-line errors ("prog: error: ...", status 2) and the defaults in --help."""

    def __init__(self, **kwargs):
        kwargs.setdefault("formatter_class", DefaultsFormatter)
        super().__init__(**kwargs)
        self.add_argument("--version", action="version", version=f"%(prog)s {version()}")

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def physical_cores():
    """Cores this process may run on, one per physical core (hyperthread siblings count once)."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
    cores = set()
    for cpu in cpus:
        try:
            with open(f"/sys/devices/system/cpu/cpu{cpu}/topology/thread_siblings_list", encoding="ascii") as f:
                cores.add(f.read().strip())
        except OSError:
            cores.add(str(cpu))
    return max(1, len(cores))


def _int_at_least(low):
    def parse(text):
        try:
            v = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
        if v < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {v}")
        return v
    return parse


def _float_in(low, high, low_open=False, what=None):
    def parse(text):
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
        ok = (v > low if low_open else v >= low) and v <= high
        if not ok:
            raise argparse.ArgumentTypeError(f"must be {what}, got {text}")
        return v
    return parse


class ProgressBar:
    """One line on a terminal: label, bar, done/total, elapsed < remaining.
    Off the terminal it stays silent. `clear()` wipes the line so an error
    message gets a line of its own."""

    def __init__(self, stream=None, width=30):
        self.stream = stream or sys.stderr
        self.width = width
        self.active = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.label, self.start, self.shown = None, 0.0, False

    def __call__(self, label, done, total):
        if not self.active or total <= 0:
            return
        now = time.monotonic()
        if label != self.label:
            self.label, self.start = label, now
        elapsed = now - self.start
        eta = elapsed / done * (total - done) if done else 0.0
        filled = self.width * done // total
        line = (f"{label} [{'#' * filled}{'.' * (self.width - filled)}] {done}/{total} "
                f"{_clock(elapsed)} < {_clock(eta)}")
        self.stream.write("\r\033[K" + line)
        self.shown = done < total
        if not self.shown:
            self.stream.write("\n")
        self.stream.flush()

    def clear(self):
        if self.active and self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


def _clock(seconds):
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def _user_errors():
    """Exception types that mean bad input, not a bug in the host."""
    # Model files are user input: a value of the wrong kind deep in a config is bad input too.
    kinds = [UnsupportedModel, OSError, ValueError, RuntimeError, ArithmeticError, TypeError, LookupError]
    try:
        import zelmor  # noqa: PLC0415

        kinds.append(zelmor.InternalFault)
    except ImportError:
        pass
    return tuple(kinds)


def _guarded(prog, bar, body):
    """Runs body(); a user error becomes one line on stderr and status 2."""
    try:
        return body()
    except _user_errors() as e:
        if bar:
            bar.clear()
        text = str(e).strip()
        print(f"{prog}: error: {text.splitlines()[0] if text else type(e).__name__}", file=sys.stderr, flush=True)
        return EXIT_USAGE
    except KeyboardInterrupt:
        if bar:
            bar.clear()
        print(f"{prog}: interrupted", file=sys.stderr, flush=True)
        return 130


def _model_arguments(parser, required=True):
    parser.add_argument("-m", "--model", "--model-dir", dest="model", required=required, metavar="MODEL",
                        help="Hugging Face model directory, or a repo id in the local Hugging Face cache")
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4, help="weight width")
    parser.add_argument("-t", "--threads", type=_int_at_least(1), default=physical_cores(),
                        help="worker threads, one per physical core unless set")


def cache_notice(prog, model_dir):
    """One line when the caches go to the user's cache folder because the model directory is read-only."""
    from .cache_cli import fallback_cache_folder  # noqa: PLC0415

    folder = fallback_cache_folder(model_dir)
    if folder:
        print(f"{prog}: {model_dir} is read-only: caches go to {folder}", file=sys.stderr, flush=True)


def _load(prog, args, bar, chat=False, max_seq=None, gguf=None):
    from .model import Model  # noqa: PLC0415
    from .model_dir import resolve_model  # noqa: PLC0415

    model_dir = resolve_model(args.model)
    cache_notice(prog, model_dir)
    return Model.from_pretrained(model_dir, bits=args.bits, gguf_path=gguf, threads=args.threads,
                                 max_seq=max_seq if max_seq is not None else args.max_seq, progress=bar, chat=chat)


def _summary(g):
    return (f"prompt: {g.prompt_tokens} tokens, {g.prefill_tok_s:.2f} tok/s | generated: {len(g.ids)} tokens, "
            f"{g.decode_tok_s:.2f} tok/s | time to first token: {g.time_to_first_token_s:.3f}s")


def generate_parser():
    parser = Parser(prog="zelmor-generate", description="Generate text from a Hugging Face MoE model on the CPU.")
    _model_arguments(parser)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("-p", "--prompt", help="text to continue")
    what.add_argument("-f", "--file", help="read the prompt from this file")
    what.add_argument("--chat", action="store_true", help="chat on stdin, one user message per line")
    parser.add_argument("--system", help="system message of the chat (with --chat)")
    parser.add_argument("--gguf", help="GGUF file for the CPU experts")
    parser.add_argument("--max-seq", type=_int_at_least(1), default=4096, help="cache length in positions")
    parser.add_argument("-n", "--max-tokens", type=_int_at_least(0), default=128, help="tokens to generate")
    parser.add_argument("--temperature", "--temp", type=_float_in(0, float("inf"), what="a number >= 0"),
                        default=0.0, help="0: greedy")
    parser.add_argument("--top-k", type=_int_at_least(0), default=0, help="0: no limit")
    parser.add_argument("--top-p", type=_float_in(0, 1, low_open=True, what="in (0, 1]"), default=1.0,
                        help="keep the most likely tokens whose probabilities add up to top-p")
    parser.add_argument("--min-p", type=_float_in(0, 1, what="in [0, 1]"), default=0.0,
                        help="drop tokens below min-p times the top probability")
    parser.add_argument("--repeat-penalty", type=_float_in(0, float("inf"), low_open=True, what="a number > 0"),
                        default=1.0, help="1: off; over the last 64 tokens")
    parser.add_argument("--seed", type=_int_at_least(0), help="sampling seed (default: from the clock)")
    parser.add_argument("--stop", action="append", default=[], metavar="TEXT",
                        help="stop at this text (repeatable)")
    return parser


def generate_main(argv=None):
    parser = generate_parser()
    args = parser.parse_args(argv)
    prog = parser.prog
    if args.seed is not None and args.seed >= 2 ** 64:
        parser.error(f"argument --seed: must be below 2^64, got {args.seed}")
    if args.system is not None and not args.chat:
        parser.error("argument --system: only with --chat")
    if any(not s for s in args.stop):
        parser.error("argument --stop: must not be empty")
    bar = ProgressBar()

    def body():
        prompt = args.prompt
        if args.file is not None:
            from .model_dir import read_text  # noqa: PLC0415

            prompt = read_text(args.file)
        model = _load(prog, args, bar, chat=args.chat)
        sampling = dict(max_tokens=args.max_tokens, temperature=args.temperature, top_k=args.top_k, top_p=args.top_p,
                        min_p=args.min_p, repeat_penalty=args.repeat_penalty, seed=args.seed, stop=args.stop or None,
                        stream=True)
        if not args.chat:
            g = model.generate(prompt, **sampling)
            print(flush=True)
            print(_summary(g), file=sys.stderr, flush=True)
            return 0
        messages = [{"role": "system", "content": args.system}] if args.system is not None else []
        for line in sys.stdin:
            messages.append({"role": "user", "content": line.rstrip("\n")})
            g = model.chat(messages, **sampling)
            messages.append({"role": "assistant", "content": g.text})
            print(flush=True)
            print(_summary(g), file=sys.stderr, flush=True)
        return 0

    return _guarded(prog, bar, body)


def stream_read_gbs(nbytes=1 << 30, repeats=3):
    """Streaming-read bandwidth of this machine in GB/s (best of a few numpy
    passes over `nbytes`): the yardstick for weights read per token."""
    import numpy as np  # noqa: PLC0415

    a = np.ones(nbytes // 8, dtype=np.float64)
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        a.sum()
        best = min(best, time.perf_counter() - t)
    return nbytes / best / 1e9


COLUMNS = ("model", "bits", "threads", "test", "t/s")


def _rate(samples):
    mean = statistics.mean(samples)
    sd = statistics.stdev(samples) if len(samples) > 1 else 0.0
    return mean, sd


def format_results(rows, notes, fmt):
    """Bench rows (dicts with model, bits, threads, test, samples) as a markdown
    table (with the notes below), CSV or JSON."""
    if fmt == "json":
        out = [{"model": r["model"], "bits": r["bits"], "threads": r["threads"], "test": r["test"],
                "avg_ts": _rate(r["samples"])[0], "stddev_ts": _rate(r["samples"])[1], "samples_ts": r["samples"]}
               for r in rows]
        return json.dumps({"results": out, **notes}, indent=2)
    if fmt == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(["model", "bits", "threads", "test", "avg_ts", "stddev_ts"])
        for r in rows:
            w.writerow([r["model"], r["bits"], r["threads"], r["test"], *(f"{v:.4f}" for v in _rate(r["samples"]))])
        return buf.getvalue().rstrip("\n")
    cells = [(r["model"], r["bits"], r["threads"], r["test"], "{:.2f} ± {:.2f}".format(*_rate(r["samples"])))
             for r in rows]
    widths = [max(len(str(c[i])) for c in [COLUMNS, *cells]) for i in range(len(COLUMNS))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(COLUMNS, widths)) + " |",
             "| " + " | ".join("-" * w for w in widths) + " |"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in cells]
    if notes:
        per_tok, rate, bw = (notes["weights_read_per_token_mb"], notes["weights_read_gbs"],
                             notes["streaming_read_gbs"])
        lines.append(f"weights read per generated token: {per_tok:.1f} MB; at tg speed {rate:.2f} GB/s = "
                     f"{100 * rate / bw:.1f}% of streaming read ({bw:.1f} GB/s, same run)")
    return "\n".join(lines)


def weight_bytes_per_token(model):
    """Bytes of weights one generated token reads: every decode-store matrix
    and router gate, plus top-k routed experts per MoE layer."""
    cfg = model.config
    expert = 3 * cfg.hidden_size * cfg.moe_intermediate_size
    per_expert = expert * model.bits // 8 + expert // model.engine.group_size() * 2
    moe_layers = sum(1 for k in cfg.mlp if k == "moe")
    return model.store.total_bytes() + moe_layers * cfg.topk * per_expert


def bench_main(argv=None):
    parser = Parser(prog="zelmor-bench", description="Prefill and generation speed on the CPU.")
    src = parser.add_mutually_exclusive_group(required=True)
    src.add_argument("-m", "--model", "--model-dir", dest="model", metavar="MODEL",
                     help="Hugging Face model directory, or a repo id in the local Hugging Face cache")
    src.add_argument("--config", help="config.json: synthetic weights of that shape (bench_decode_synthetic)")
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4, help="weight width")
    parser.add_argument("-t", "--threads", type=_int_at_least(1), default=physical_cores(),
                        help="worker threads, one per physical core unless set")
    parser.add_argument("-p", "--prompt-tokens", type=_int_at_least(1), default=32, help="pp test length")
    parser.add_argument("-n", "--gen-tokens", type=_int_at_least(1), default=32, help="tg test length")
    parser.add_argument("-r", "--repetitions", type=_int_at_least(1), default=3)
    parser.add_argument("-o", "--output", choices=("md", "csv", "json"), default="md", help="output format")
    parser.add_argument("--max-experts", type=_int_at_least(0), default=0,
                        help="--config: experts allocated per layer (0: all)")
    args = parser.parse_args(argv)
    prog = parser.prog
    bar = ProgressBar()

    def synthetic():
        import zelmor  # noqa: PLC0415

        from .model_dir import check_regular  # noqa: PLC0415

        if not os.path.isfile(args.config):
            raise UnsupportedModel(f"no such config file: {args.config}")
        check_regular(args.config)
        zelmor.bench_decode_synthetic(args.config, num_steps=args.gen_tokens, warmup=2, num_bits=args.bits,
                                      max_experts=args.max_experts, num_threads=args.threads)
        print(f"streaming read: {stream_read_gbs():.1f} GB/s (same run)", flush=True)
        return 0

    def real():
        args.max_seq = args.prompt_tokens + args.gen_tokens + 1
        model = _load(prog, args, bar)
        rng_ids = [i % model.config.vocab_size for i in range(7, 7 + 31 * args.prompt_tokens, 31)]
        pp, tg = [], []
        for _ in range(args.repetitions):
            model.reset()
            t = time.perf_counter()
            for tok in rng_ids:
                model.step(tok)
            pp.append(args.prompt_tokens / (time.perf_counter() - t))
            g = model.generate(rng_ids, max_tokens=args.gen_tokens, stop_ids=[])
            tg.append(len(g.ids) / g.decode_s)
        name = os.path.basename(os.path.normpath(args.model))
        rows = [dict(model=name, bits=args.bits, threads=args.threads, test=f"pp{args.prompt_tokens}", samples=pp),
                dict(model=name, bits=args.bits, threads=args.threads, test=f"tg{args.gen_tokens}", samples=tg)]
        per_tok = weight_bytes_per_token(model)
        bw = stream_read_gbs()
        notes = dict(weights_read_per_token_mb=per_tok / 1e6, weights_read_gbs=per_tok * statistics.mean(tg) / 1e9,
                     streaming_read_gbs=bw)
        print(format_results(rows, notes, args.output), flush=True)
        return 0

    return _guarded(prog, bar, synthetic if args.config else real)


if __name__ == "__main__":
    sys.exit(generate_main())
