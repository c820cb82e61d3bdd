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
import re
import statistics
import sys
import time
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, Any, NoReturn

from .model_config import GROUP_SIZES, UnsupportedModel

if TYPE_CHECKING:
    from .generation import Generation
    from .model import Model

EXIT_USAGE = 2


def version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version as dist_version  # noqa: PLC0415

        return dist_version("zelmor")
    except (ImportError, PackageNotFoundError):
        return "0.1.0+source"


class DefaultsFormatter(argparse.HelpFormatter):
    """Shows each option's default, where it has one worth showing."""

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        shown = action.default is not None and action.default is not False and action.default != [] \
            and action.default is not argparse.SUPPRESS
        if "%(default)" not in text and "(default:" not in text and shown and action.option_strings:
            text += " (default: %(default)s)"
        return text


class Parser(argparse.ArgumentParser):
    """argparse with one-line errors ("prog: error: ...", status 2) and the defaults in --help."""

    def __init__(self, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", DefaultsFormatter)
        super().__init__(**kwargs)
        self.add_argument("--version", action="version", version=f"%(prog)s {version()}")

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")

    def parse_args(self, args: Sequence[str] | None = None,  # type: ignore[override]
                   namespace: None = None) -> argparse.Namespace:
        args = sys.argv[1:] if args is None else list(args)
        for token in args:
            if token == "--":
                break
            self._refuse_glued(token)
        return super().parse_args(args, namespace)

    def _refuse_glued(self, token: str) -> None:
        """`-ngl` is not `-n gl`: letters glued to a short flag that takes a number make an unknown flag."""
        if re.fullmatch(r"-[A-Za-z]{2}[\w-]*", token) and token not in self._option_string_actions:
            action = self._option_string_actions.get(token[:2])
            if action is not None and action.type is not None:
                self.error(f"unknown flag: {token}")


def physical_cores() -> int:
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


def _int_at_least(low: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            v = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
        if v < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {v}")
        return v
    return parse


def _float_in(low: float, high: float, low_open: bool = False, what: str | None = None) -> Callable[[str], float]:
    def parse(text: str) -> float:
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

    def __init__(self, stream: IO[str] | None = None, width: int = 30) -> None:
        self.stream = stream or sys.stderr
        self.width = width
        self.active = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.label: str | None = None
        self.start, self.shown = 0.0, False

    def __call__(self, label: str, done: int, total: int) -> None:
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

    def clear(self) -> None:
        if self.active and self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def _user_errors() -> tuple[type[BaseException], ...]:
    """Exception types that mean bad input, not a bug in the host."""
    # Model files are user input: a value of the wrong kind deep in a config is bad input too.
    kinds: list[type[BaseException]] = [UnsupportedModel, OSError, ValueError, RuntimeError, ArithmeticError, TypeError, LookupError]
    try:
        import zelmor  # noqa: PLC0415

        kinds.append(zelmor.InternalFault)
    except ImportError:
        pass
    return tuple(kinds)


def _guarded(prog: str, bar: ProgressBar | None, body: Callable[[], int]) -> int:
    """Runs body(); a user error becomes one line on stderr and status 2."""
    try:
        return body()
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to say, and nothing left to flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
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


def _model_arguments(parser: argparse.ArgumentParser, required: bool = True) -> None:
    parser.add_argument("-m", "--model", "--model-dir", "-hf", "--hf-repo", dest="model", required=required,
                        metavar="MODEL",
                        help="Hugging Face model directory, a repo id in the local Hugging Face cache, or a GGUF "
                          "file run alone (PATH.gguf, or org/repo:QUANT from the cache)")
    _precision_arguments(parser)
    parser.add_argument("-t", "--threads", type=_int_at_least(1), default=physical_cores(),
                        help="worker threads, one per physical core unless set")


def _precision_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--bits", type=int, choices=(4, 8), default=4, help="routed experts' weight width")
    parser.add_argument("--group-size", type=int, choices=GROUP_SIZES, metavar="N",
                        help="quantization group of every weight (one of %(choices)s; must divide the model's "
                             "widths; default: the preset of --bits)")
    parser.add_argument("--dense-bits", type=int, choices=(4, 8),
                        help="width of the attention projections, dense MLPs and LM head (default: the preset of "
                             "--bits)")
    parser.add_argument("--kv-dtype", choices=("f32", "bf16", "f16"), default="f32",
                        help="element type of the attention caches (bf16, f16: half the memory)")


def preset_of(args: argparse.Namespace) -> tuple[int, Any]:
    """(group size, dense width) the command runs at: the flags, else the preset of --bits."""
    from .decode_weights import PRESETS  # noqa: PLC0415

    p = PRESETS[args.bits]
    return (args.group_size or p["group_size"], args.dense_bits or p["dense_bits"])


def cache_notice(prog: str, model_dir: str) -> None:
    """One line when the caches go to the user's cache folder because the model directory is read-only."""
    from .cache_cli import fallback_cache_folder  # noqa: PLC0415

    folder = fallback_cache_folder(model_dir)
    if folder:
        print(f"{prog}: {model_dir} is read-only: caches go to {folder}", file=sys.stderr, flush=True)


def _load(prog: str, args: argparse.Namespace, bar: ProgressBar, chat: bool = False, max_seq: int | None = None,
          gguf: str | None = None) -> Model:
    from .model import Model  # noqa: PLC0415
    from .gguf_model_dir import is_gguf_ref  # noqa: PLC0415
    from .model_dir import resolve_model  # noqa: PLC0415

    if is_gguf_ref(args.model):  # resolved, and its folder derived, by Model.from_pretrained
        if gguf:
            raise UnsupportedModel(f"{args.model}: a GGUF model runs alone; --gguf is for a Hugging Face folder")
        model_dir = args.model
    else:
        model_dir = resolve_model(args.model)
        cache_notice(prog, model_dir)
    bound_threads(args.threads)
    return Model.from_pretrained(model_dir, bits=args.bits, gguf_path=gguf, threads=args.threads,
                                 max_seq=max_seq if max_seq is not None else args.max_seq, progress=bar, chat=chat,
                                 group_size=args.group_size, dense_bits=args.dense_bits, kv_dtype=args.kv_dtype)


def _summary(g: Generation) -> str:
    return (f"prompt: {g.prompt_tokens} tokens, {g.prefill_tok_s:.2f} tok/s | generated: {len(g.ids)} tokens, "
            f"{g.decode_tok_s:.2f} tok/s | time to first token: {g.time_to_first_token_s:.3f}s")


def _model_in(argv: Sequence[str]) -> str | None:
    """The -m/--model value of a command line, if any (read before parsing, for --help)."""
    argv = list(argv)
    for i, token in enumerate(argv):
        if token in ("-m", "--model", "--model-dir", "-hf", "--hf-repo") and i + 1 < len(argv):
            return argv[i + 1]
        for flag in ("--model=", "--model-dir=", "--hf-repo="):
            if token.startswith(flag):
                return token[len(flag):]
    return None


def sampling_help(argv: Sequence[str]) -> tuple[dict[str, float | int], str]:
    """The sampling defaults --help shows, and where they come from: the
    generation_config.json of the -m model folder when it has one."""
    from .sampling import GREEDY, sampling_defaults  # noqa: PLC0415

    model = _model_in(argv)
    path = os.path.join(model, "generation_config.json") if model and os.path.isdir(model) else None
    if path and os.path.isfile(path):
        from .model_dir import read_json  # noqa: PLC0415

        try:
            return sampling_defaults(read_json(path)), f"from {path}"
        except UnsupportedModel:
            pass  # said as an error once the model loads
    return GREEDY, "unless the model's generation_config.json sets another"


def _sampling_arguments(parser: argparse.ArgumentParser, argv: Sequence[str]) -> None:
    defaults, where = sampling_help(argv)

    def shown(name: str) -> str:
        return f"default: {defaults[name]:g}, {where}"
    parser.add_argument("--temperature", "--temp", type=_float_in(0, float("inf"), what="a number >= 0"),
                        help=f"0: greedy ({shown('temperature')})")
    parser.add_argument("--top-k", type=_int_at_least(0), help=f"0: no limit ({shown('top_k')})")
    parser.add_argument("--top-p", type=_float_in(0, 1, low_open=True, what="in (0, 1]"),
                        help=f"keep the most likely tokens whose probabilities add up to top-p ({shown('top_p')})")
    parser.add_argument("--min-p", type=_float_in(0, 1, what="in [0, 1]"),
                        help=f"drop tokens below min-p times the top probability ({shown('min_p')})")
    parser.add_argument("--repeat-penalty", type=_float_in(0, float("inf"), low_open=True, what="a number > 0"),
                        help=f"1: off; over the last 64 tokens ({shown('repeat_penalty')})")


def usable_threads(prog: str, threads: int) -> int:
    """`threads`, at most the CPUs this process may run on (more would only
    be refused by the worker pool); says so in one line when it cuts."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    if threads is not None and threads > cpus:
        print(f"{prog}: -t {threads}: this process may run on {cpus} CPUs, using {cpus} threads", file=sys.stderr,
              flush=True)
        return cpus
    return threads


def generate_parser(argv: Sequence[str] | None = None) -> Parser:
    parser = Parser(prog="zelmor-generate", description="Generate text from a Hugging Face or GGUF MoE model on the CPU.")
    _model_arguments(parser)
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("-p", "--prompt", help="text to continue")
    what.add_argument("-f", "--file", help="read the prompt from this file")
    what.add_argument("--chat", action="store_true",
                      help="chat on stdin, one user message per line (the conversation is kept)")
    parser.add_argument("--system", help="system message of the chat (with --chat)")
    parser.add_argument("--gguf", help="GGUF file for the CPU experts")
    parser.add_argument("--max-seq", type=_int_at_least(1), default=4096, help="cache length in positions")
    parser.add_argument("-n", "--max-tokens", type=_int_at_least(0), default=128, help="tokens to generate")
    _sampling_arguments(parser, sys.argv[1:] if argv is None else argv)
    parser.add_argument("--seed", type=_int_at_least(0), help="sampling seed (default: from the clock)")
    parser.add_argument("--stop", action="append", default=[], metavar="TEXT",
                        help="stop at this text (repeatable)")
    return parser


def generate_main(argv: Sequence[str] | None = None) -> int:
    parser = generate_parser(argv)
    args = parser.parse_args(argv)
    prog = parser.prog
    args.threads = usable_threads(prog, args.threads)
    if args.seed is not None and args.seed >= 2 ** 64:
        parser.error(f"argument --seed: must be below 2^64, got {args.seed}")
    if args.system is not None and not args.chat:
        parser.error("argument --system: only with --chat")
    if any(not s for s in args.stop):
        parser.error("argument --stop: must not be empty")
    bar = ProgressBar()

    def body() -> int:
        prompt = args.prompt
        if args.file is not None:
            from .model_dir import read_text  # noqa: PLC0415

            prompt = read_text(args.file)
        model = _load(prog, args, bar, chat=args.chat, gguf=args.gguf)
        sampling = dict(max_tokens=args.max_tokens, temperature=args.temperature, top_k=args.top_k, top_p=args.top_p,
                        min_p=args.min_p, repeat_penalty=args.repeat_penalty, seed=args.seed, stop=args.stop or None,
                        stream=True)
        if not args.chat:
            g = model.generate(prompt, **sampling)
            print(flush=True)
            print(_summary(g), file=sys.stderr, flush=True)
            return 0
        from .chat_terminal import chat_loop  # noqa: PLC0415

        return chat_loop(model, sampling, args.system, args.max_seq, _summary)

    return _guarded(prog, bar, body)


def bound_threads(threads: int | None) -> None:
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


def stream_read_gbs(threads: int = 1, nbytes: int = 1 << 30, repeats: int = 3) -> float:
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


COLUMNS = ("model", "bits", "threads", "test", "t/s")


def _stats(samples: list[float]) -> tuple[float, float]:
    return statistics.mean(samples), (statistics.stdev(samples) if len(samples) > 1 else 0.0)


def format_results(r: dict[str, Any], fmt: str) -> str:
    """One bench result (model, bits, threads, pp/tg samples, weights per
    token, streaming-read yardstick) as a markdown table with the roofline
    line under it, CSV rows, or one JSON object."""
    (pp_mean, pp_sd), (tg_mean, tg_sd) = _stats(r["pp"]), _stats(r["tg"])
    rate = r["per_tok"] * tg_mean / 1e9
    bw = r["bw"]
    if fmt == "json":
        return json.dumps({
            "model": r["model"], "bits": r["bits"], "group_size": r.get("group_size"),
            "dense_bits": r.get("dense_bits"), "kv_dtype": r.get("kv_dtype"), "threads": r["threads"],
            "pp": {"tokens": r["pp_tokens"], "tok_s": pp_mean, "sd": pp_sd, "samples": r["pp"]},
            "tg": {"tokens": r["tg_tokens"], "tok_s": tg_mean, "sd": tg_sd, "samples": r["tg"]},
            "weight_bytes_per_token": r["per_tok"], "tg_gbs": rate, "stream_read_gbs": bw,
            "tg_share_of_stream_read": rate / bw})
    rows = [(r["model"], r["bits"], r["threads"], f"pp{r['pp_tokens']}", pp_mean, pp_sd),
            (r["model"], r["bits"], r["threads"], f"tg{r['tg_tokens']}", tg_mean, tg_sd)]
    if fmt == "csv":
        buf = io.StringIO()
        w = csv.writer(buf, lineterminator="\n")
        w.writerow(["model", "bits", "threads", "test", "avg_ts", "stddev_ts", "weight_bytes_per_token",
                    "stream_read_gbs"])
        for row in rows:
            w.writerow([*row[:4], f"{row[4]:.4f}", f"{row[5]:.4f}", r["per_tok"], f"{bw:.3f}"])
        return buf.getvalue().rstrip("\n")
    cells = [(*row[:4], f"{row[4]:.2f} ± {row[5]:.2f}") for row in rows]
    widths = [max(len(str(c[i])) for c in [COLUMNS, *cells]) for i in range(len(COLUMNS))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(COLUMNS, widths)) + " |",
             "| " + " | ".join("-" * w for w in widths) + " |"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |" for row in cells]
    preset = ""
    if r.get("group_size"):
        from .decode_weights import describe_widths  # noqa: PLC0415

        preset = (f"; experts INT{r['bits']} group size {r['group_size']}, decode store "
                  f"{describe_widths(r['dense_bits'])}, KV {r.get('kv_dtype', 'f32')}")
    lines.append(f"weights read per generated token: {r['per_tok'] / 1e6:.1f} MB; at tg speed {rate:.2f} GB/s = "
                 f"{100 * rate / bw:.1f}% of streaming read ({bw:.1f} GB/s at {r['threads']} threads, same run)"
                 f"{preset}")
    return "\n".join(lines)


def weight_bytes_per_token(model: Model) -> int:
    """Bytes of weights one generated token reads: every decode-store matrix
    and router gate, plus top-k routed experts per MoE layer."""
    cfg = model.config
    expert = 3 * cfg.hidden_size * cfg.moe_intermediate_size
    per_expert = expert * model.bits // 8 + expert // int(model.engine.group_size()) * 2
    moe_layers = sum(1 for k in cfg.mlp if k == "moe")
    return int(model.store.total_bytes()) + moe_layers * cfg.topk * per_expert


def _bench_model(prog: str, args: argparse.Namespace, bar: ProgressBar) -> tuple[str, list[float], list[float], int]:
    from .sampling import GREEDY  # noqa: PLC0415

    greedy: dict[str, Any] = dict(GREEDY)
    model = _load(prog, args, bar, max_seq=args.prompt_tokens + args.gen_tokens + 1, gguf=args.gguf)
    ids = [i % model.config.vocab_size for i in range(7, 7 + 31 * args.prompt_tokens, 31)]
    pp, tg = [], []
    for _ in range(args.repetitions):
        model.reset()
        t = time.perf_counter()
        model.prefill(ids)
        pp.append(args.prompt_tokens / (time.perf_counter() - t))
        # The prompt's rows are kept: generation starts right after them.
        g = model.generate(ids, max_tokens=args.gen_tokens, stop_ids=[], keep_cache=True, **greedy)
        tg.append(len(g.ids) / g.decode_s)
    args.group_size, args.dense_bits = model.engine.group_size(), model.dense_bits
    return os.path.basename(os.path.normpath(args.model)), pp, tg, weight_bytes_per_token(model)


def _bench_config(args: argparse.Namespace) -> tuple[str, list[float], list[float], int]:
    import zelmor  # noqa: PLC0415

    from .model_dir import check_regular  # noqa: PLC0415

    if not os.path.isfile(args.config):
        raise UnsupportedModel(f"no such config file: {args.config}")
    check_regular(args.config)
    pp: list[float] = []
    tg: list[float] = []
    per_tok = 0
    from .decode_weights import role_bits  # noqa: PLC0415

    group, dense = preset_of(args)
    w = role_bits(args.bits, dense)
    for _ in range(args.repetitions):
        r = zelmor.bench_decode_synthetic(args.config, num_steps=args.gen_tokens, warmup=2, num_bits=args.bits,
                                          max_experts=args.max_experts, num_threads=args.threads,
                                          prompt_tokens=args.prompt_tokens, group_size=group,
                                          dense_bits=w["attention"], proj_bits=[w[p] for p in "qkvo"],
                                          kv_dtype=args.kv_dtype)
        pp.append(r["pp_tok_s"])
        tg.append(r["tg_tok_s"])
        per_tok = int(r["weight_bytes_per_token"])
    return os.path.splitext(os.path.basename(args.config))[0], pp, tg, per_tok


def bench_main(argv: Sequence[str] | None = None) -> int:
    parser = Parser(prog="zelmor-bench", description="Prefill and generation speed on the CPU.")
    src = parser.add_mutually_exclusive_group(required=True)
    src.add_argument("-m", "--model", "--model-dir", "-hf", "--hf-repo", dest="model", metavar="MODEL",
                     help="Hugging Face model directory, a repo id in the local Hugging Face cache, or a GGUF "
                          "file run alone (PATH.gguf, or org/repo:QUANT from the cache)")
    src.add_argument("--config", help="config.json: synthetic weights of that shape (bench_decode_synthetic)")
    parser.add_argument("--gguf", help="--model: GGUF file for the CPU experts")
    _precision_arguments(parser)
    parser.add_argument("-t", "--threads", type=_int_at_least(1), default=physical_cores(),
                        help="worker threads, one per physical core unless set")
    parser.add_argument("-p", "--prompt-tokens", type=_int_at_least(1), default=512, help="pp test length")
    parser.add_argument("-n", "--gen-tokens", type=_int_at_least(1), default=64, help="tg test length")
    parser.add_argument("-r", "--repetitions", type=_int_at_least(1),
                        help="repetitions (default: 3; --config: 1, each one rebuilds the synthetic weights)")
    parser.add_argument("-o", "--output", choices=("md", "csv", "json", "table"), default="md",
                        help="result format (table: md)")
    parser.add_argument("--max-experts", type=_int_at_least(0), default=0,
                        help="--config: experts allocated per layer (0: all)")
    args = parser.parse_args(argv)
    prog = parser.prog
    args.threads = usable_threads(prog, args.threads)
    if args.repetitions is None:
        args.repetitions = 1 if args.config else 3
    if args.gguf and not args.model:
        parser.error("argument --gguf: needs --model")
    bar = ProgressBar()

    def body() -> int:
        bound_threads(args.threads)
        name, pp, tg, per_tok = _bench_config(args) if args.config else _bench_model(prog, args, bar)
        from .decode_weights import role_bits  # noqa: PLC0415

        group, dense = preset_of(args)
        result = dict(model=name, bits=args.bits, group_size=group, dense_bits=role_bits(args.bits, dense),
                      kv_dtype=args.kv_dtype, threads=args.threads,
                      pp_tokens=args.prompt_tokens,
                      tg_tokens=args.gen_tokens, pp=pp, tg=tg, per_tok=per_tok, bw=stream_read_gbs(args.threads))
        print(format_results(result, "md" if args.output == "table" else args.output), flush=True)
        return 0

    return _guarded(prog, bar, body)


if __name__ == "__main__":
    sys.exit(generate_main())
