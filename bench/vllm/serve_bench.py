"""`vllm serve` with the zelmor plugin against vLLM's own CPU MoE path on a
Qwen3-30B-A3B-shaped model: output tokens per second, median time to first
token and server CPU seconds per output token at 1 and 8 concurrent streaming
requests. Run it in the vLLM virtualenv (`scripts/bootstrap --vllm`) with this
tree's build on PYTHONPATH (the plugin's entry point is exposed from the tree,
no install needed):

    PYTHONPATH=build:python .venv-vllm/bin/python bench/vllm/serve_bench.py --model /path/to/model

With --model it serves that directory (a Qwen3-MoE checkpoint in bf16; zelmor
keeps its caches where the plugin's cache_dir setting says, by default in the
model directory). Without it, it writes a synthetic model of the 30B-A3B
shape (hidden 2048, 128 experts, top-8, expert width 768, 32 query / 4 KV
heads of 128) with --layers decoder layers (all 48 need ~60 GB of bf16
weights) into --work-dir. Both servers stay up for the whole run and the
rounds alternate between them, so a change in the machine's load hits both
alike; the load average is recorded around every round. Servers listen on
127.0.0.1 only and are stopped at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

QWEN3_30B_A3B = dict(hidden=2048, experts=128, top_k=8, inter=768, heads=32, kv_heads=4, head_dim=128)
NAMES = {"zelmor": "vLLM + zelmor", "vllm": "vLLM CPU MoE"}


def start_server(model_dir, quantization, bits, port, log, threads, kv_cache_bytes, dtype):
    cmd = [os.path.join(os.path.dirname(sys.executable), "vllm"), "serve", model_dir, "--host", "127.0.0.1",
           "--port", str(port), "--served-model-name", "bench", "--dtype", dtype, "--max-model-len", "1024",
           # a step's token budget: vLLM's start-up warm-up runs one step of it
           "--max-num-batched-tokens", "1024", "--max-num-seqs", "8", "--kv-cache-memory-bytes", str(kv_cache_bytes),
           "--seed", "0"]
    if quantization:
        settings = {"bits": bits}
        if threads:
            settings["num_threads"] = threads
        cmd += ["--quantization", "zelmor", "--hf-overrides",
                json.dumps({"quantization_config_dict_json": json.dumps(settings)})]
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def cpu_seconds(proc):
    """User + system CPU seconds of the server and every process it started."""
    import psutil  # noqa: PLC0415  (vLLM's own dependency)

    total = 0.0
    try:
        root = psutil.Process(proc.pid)
        for p in [root, *root.children(recursive=True)]:
            try:
                t = p.cpu_times()
                total += t.user + t.system
            except psutil.NoSuchProcess:
                pass
    except psutil.NoSuchProcess:
        pass
    return total


def one_request(client, prompt, max_tokens):
    """(seconds to the first token, seconds in all, prompt tokens, completion tokens).
    The first token is the first chunk that carries one: a token the tokenizer
    spells as nothing (random weights pick ids the small tokenizer lacks)
    still arrives as a chunk with empty text."""
    start = time.perf_counter()
    first, n_prompt, n = None, 0, 0
    stream = client.completions.create(model="bench", prompt=prompt, max_tokens=max_tokens, temperature=0.0,
                                       stream=True, stream_options={"include_usage": True},
                                       extra_body={"ignore_eos": True})
    for chunk in stream:
        if chunk.choices and first is None:
            first = time.perf_counter() - start
        if chunk.usage:
            n_prompt, n = chunk.usage.prompt_tokens, chunk.usage.completion_tokens
    return first or 0.0, time.perf_counter() - start, n_prompt, n


@dataclass
class Samples:
    tok_s: list = field(default_factory=list)
    ttft: list = field(default_factory=list)
    decode: list = field(default_factory=list)  # a request's tokens per second after its first
    cpu: float = 0.0
    tokens: int = 0
    prompt_tokens: int = 0
    load: list = field(default_factory=list)  # 1-minute load average before and after each round


def one_round(server, concurrency, prompt, max_tokens, samples, others):
    proc, client = server
    load0, cpu0 = os.getloadavg()[0], cpu_seconds(proc)
    idle0 = [cpu_seconds(p) for p in others]
    start = time.perf_counter()
    with ThreadPoolExecutor(concurrency) as pool:
        results = list(pool.map(lambda _: one_request(client, prompt, max_tokens), range(concurrency)))
    wall = time.perf_counter() - start
    idle = max((cpu_seconds(p) - c for p, c in zip(others, idle0)), default=0.0)
    tokens = sum(r[3] for r in results)
    samples.tok_s.append(tokens / wall)
    samples.ttft.extend(r[0] for r in results)
    samples.decode.extend((r[3] - 1) / (r[1] - r[0]) for r in results if r[3] > 1 and r[1] > r[0])
    samples.cpu += cpu_seconds(proc) - cpu0
    samples.tokens += tokens
    samples.prompt_tokens = results[0][2]
    samples.load += [load0, os.getloadavg()[0]]
    if idle > 0.05 * wall:
        print(f"serve_bench: the idle server used {idle:.1f} CPU-s during a {wall:.1f} s round", flush=True)
    return tokens / wall, wall


def profile_round(server, concurrency, prompt, max_tokens, seconds, out_dir):
    """Samples the server's processes with `perf` during one untimed round and
    prints each shared object's share of the samples (the zelmor extension
    holds the expert forward; torch, vLLM's kernels and Python the rest)."""
    import psutil  # noqa: PLC0415

    proc, client = server
    pids = ",".join(str(p.pid) for p in [psutil.Process(proc.pid), *psutil.Process(proc.pid).children(recursive=True)])
    data = os.path.join(out_dir, "serve-bench.perf.data")
    perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-p", pids, "-o", data, "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    with ThreadPoolExecutor(concurrency) as pool:
        while perf.poll() is None:
            list(pool.map(lambda _: one_request(client, prompt, max_tokens), range(concurrency)))
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso", "-q"],
                            capture_output=True, text=True)
    print(f"\nperf, {seconds} s of the plugin's server at {concurrency} concurrent requests (share of samples by object):")
    for line in [ln for ln in report.stdout.splitlines() if ln.strip()][:10]:
        print("  " + line.strip())


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model", "--model-dir", dest="model",
                   help="a Qwen3-MoE model directory (default: a synthetic one of the bench shape)")
    p.add_argument("--layers", type=int, default=2, help="decoder layers of the synthetic model")
    p.add_argument("--vocab", type=int, default=4096, help="vocabulary of the synthetic model")
    p.add_argument("--work-dir", default=os.path.join(tempfile.gettempdir(), "zelmor-vllm-bench"))
    p.add_argument("--bits", type=int, default=4, choices=(4, 8))
    p.add_argument("--threads", type=int, help="zelmor's worker pool size (default: its own)")
    p.add_argument("--concurrency", type=int, nargs="+", default=[1, 8])
    p.add_argument("--prompt-words", type=int, default=64)
    p.add_argument("--max-tokens", type=int, default=32)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--dtype", default="bfloat16", choices=("bfloat16", "float32"),
                   help="vLLM's weights and activations (its own experts included)")
    p.add_argument("--kv-cache-gib", type=float, default=1.0, help="KV cache of each server")
    p.add_argument("--start-timeout", type=int, default=1800)
    p.add_argument("--perf", type=int, metavar="SECONDS",
                   help="after the timed rounds, sample the plugin's server with perf for SECONDS")
    p.add_argument("--backends", nargs="+", default=["zelmor", "vllm"], choices=("zelmor", "vllm"))
    args = p.parse_args(argv)
    from openai import OpenAI

    from zelmor_vllm.serve_process import free_port, stop_server, wait_ready
    from zelmor_vllm.source_tree import expose_entry_points

    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    expose_entry_points(root, os.path.join(args.work_dir, "entry-points"))

    model_dir = args.model
    if model_dir is None:
        from zelmor_host.synthetic_model import write_synthetic_full_model

        model_dir = os.path.join(args.work_dir, f"qwen3-30b-a3b-shape-{args.layers}l")
        print(f"serve_bench: synthetic model in {model_dir}", flush=True)
        write_synthetic_full_model(model_dir, layers=args.layers, vocab=args.vocab, **QWEN3_30B_A3B)
    elif not os.path.isfile(os.path.join(model_dir, "config.json")):
        sys.exit(f"serve_bench: {model_dir} holds no config.json")
    prompt = " ".join(["the quick brown fox jumps over the lazy dog"] * (args.prompt_words // 9 + 1))
    backends = list(dict.fromkeys(args.backends))

    servers, logs = {}, []
    samples = {(b, c): Samples() for b in backends for c in args.concurrency}
    load_start = os.getloadavg()
    try:
        # Started one after the other: two loads at once would time each other's start.
        for backend in backends:
            port = free_port()
            log = tempfile.NamedTemporaryFile("w+", prefix=f"serve-bench-{backend}-", suffix=".log", delete=False)
            logs.append(log)
            proc = start_server(model_dir, backend == "zelmor", args.bits, port, log, args.threads,
                                int(args.kv_cache_gib * (1 << 30)), args.dtype)
            client = OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", timeout=1800, max_retries=0)
            servers[backend] = (proc, client)
            t0 = time.perf_counter()
            try:
                wait_ready(proc, client, args.start_timeout)
            except RuntimeError as e:
                sys.exit(f"serve_bench: {e}, log: {log.name}")
            print(f"serve_bench: {backend} ready in {time.perf_counter() - t0:.0f} s (log {log.name})", flush=True)
            one_request(client, prompt, 4)  # warm-up
        for r in range(args.rounds):
            for backend in backends if r % 2 == 0 else backends[::-1]:
                others = [s[0] for b, s in servers.items() if b != backend]
                for c in args.concurrency:
                    tok_s, wall = one_round(servers[backend], c, prompt, args.max_tokens, samples[(backend, c)],
                                            others)
                    print(f"serve_bench: round {r + 1} {backend} x{c}: {tok_s:.2f} tok/s in {wall:.1f} s, "
                          f"load {os.getloadavg()[0]:.2f}", flush=True)
        load_end = os.getloadavg()
        if args.perf and "zelmor" in servers:
            profile_round(servers["zelmor"], max(args.concurrency), prompt, args.max_tokens, args.perf, args.work_dir)
    finally:
        for proc, _ in servers.values():
            stop_server(proc)
        for log in logs:
            log.close()

    label = f" INT{args.bits}" if "zelmor" in backends else ""
    some = next(iter(samples.values()))
    print(f"\nmodel {model_dir}, prompt {some.prompt_tokens} tokens, {args.max_tokens} output tokens per request, "
          f"{args.rounds} rounds alternating the backends")
    print("load average (1/5/15 min) before " + " ".join(f"{x:.2f}" for x in load_start) +
          ", after " + " ".join(f"{x:.2f}" for x in load_end))
    print("\n| backend | concurrent requests | output tok/s | median TTFT (ms) | median tok/s per request after "
          "the first | server CPU-s / output token | 1-min load during rounds |\n|---|---|---|---|---|---|---|")
    for (backend, c), s in samples.items():
        name = NAMES[backend] + (label if backend == "zelmor" else "") + f", vLLM in {args.dtype}"
        print(f"| {name} | {c} | {statistics.median(s.tok_s):.2f} | {statistics.median(s.ttft) * 1000:.0f} "
              f"| {statistics.median(s.decode) if s.decode else 0:.2f} | {s.cpu / max(s.tokens, 1):.3f} "
              f"| {min(s.load):.2f}-{max(s.load):.2f} |")


if __name__ == "__main__":
    main()
