"""`vllm serve` with the zelmor plugin against vLLM's own CPU MoE path on a
Qwen3-30B-A3B-shaped model (hidden 2048, 128 experts, top-8, expert width 768,
32 query / 4 KV heads of 128): output tokens per second and time to first
token at 1 and 8 concurrent streaming requests. Run it in the vLLM virtualenv
(`scripts/bootstrap --vllm`) with this tree's build on PYTHONPATH (the plugin's
entry point is exposed from the tree, no install needed):

    PYTHONPATH=build:python .venv-vllm/bin/python bench/vllm/serve_bench.py --layers 2

Without --model-dir it writes a synthetic model of that shape with --layers
decoder layers (all 48 need ~60 GB of bf16 weights) into --work-dir. Servers
listen on 127.0.0.1 only and are stopped at the end.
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

QWEN3_30B_A3B = dict(hidden=2048, experts=128, top_k=8, inter=768, heads=32, kv_heads=4, head_dim=128)


def start_server(model_dir, quantization, bits, port, log, threads):
    cmd = [os.path.join(os.path.dirname(sys.executable), "vllm"), "serve", model_dir, "--host", "127.0.0.1",
           "--port", str(port), "--served-model-name", "bench", "--dtype", "bfloat16", "--max-model-len", "1024",
           "--max-num-seqs", "8", "--kv-cache-memory-bytes", str(1 << 30), "--seed", "0"]
    if quantization:
        settings = {"bits": bits}
        if threads:
            settings["num_threads"] = threads
        cmd += ["--quantization", "zelmor", "--hf-overrides",
                json.dumps({"quantization_config_dict_json": json.dumps(settings)})]
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def one_request(client, prompt, max_tokens):
    """(seconds to the first token, seconds in all, completion tokens)."""
    start = time.perf_counter()
    first, n = None, 0
    stream = client.completions.create(model="bench", prompt=prompt, max_tokens=max_tokens, temperature=0.0,
                                       stream=True, stream_options={"include_usage": True},
                                       extra_body={"ignore_eos": True})
    for chunk in stream:
        if chunk.choices and chunk.choices[0].text and first is None:
            first = time.perf_counter() - start
        if chunk.usage:
            n = chunk.usage.completion_tokens
    return first or 0.0, time.perf_counter() - start, n


def measure(client, concurrency, prompt, max_tokens, rounds):
    tok_s, ttft = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        with ThreadPoolExecutor(concurrency) as pool:
            results = list(pool.map(lambda _: one_request(client, prompt, max_tokens), range(concurrency)))
        wall = time.perf_counter() - start
        tok_s.append(sum(r[2] for r in results) / wall)
        ttft.extend(r[0] for r in results)
    return statistics.median(tok_s), statistics.median(ttft)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model-dir", help="a Qwen3-MoE model directory (default: a synthetic one of the bench shape)")
    p.add_argument("--layers", type=int, default=2, help="decoder layers of the synthetic model")
    p.add_argument("--vocab", type=int, default=4096, help="vocabulary of the synthetic model")
    p.add_argument("--work-dir", default=os.path.join(tempfile.gettempdir(), "zelmor-vllm-bench"))
    p.add_argument("--bits", type=int, default=4, choices=(4, 8))
    p.add_argument("--threads", type=int, help="zelmor's worker pool size (default: its own)")
    p.add_argument("--concurrency", type=int, nargs="+", default=[1, 8])
    p.add_argument("--prompt-words", type=int, default=64)
    p.add_argument("--max-tokens", type=int, default=32)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--start-timeout", type=int, default=900)
    p.add_argument("--backends", nargs="+", default=["zelmor", "vllm"], choices=("zelmor", "vllm"))
    args = p.parse_args(argv)
    from openai import OpenAI

    from zelmor_vllm.serve_process import free_port, stop_server, wait_ready
    from zelmor_vllm.source_tree import expose_entry_points

    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    expose_entry_points(root, os.path.join(args.work_dir, "entry-points"))

    model_dir = args.model_dir
    if model_dir is None:
        from zelmor_host.synthetic_model import write_synthetic_full_model

        model_dir = os.path.join(args.work_dir, f"qwen3-30b-a3b-shape-{args.layers}l")
        print(f"serve_bench: synthetic model in {model_dir}", flush=True)
        write_synthetic_full_model(model_dir, layers=args.layers, vocab=args.vocab, **QWEN3_30B_A3B)
    prompt = " ".join(["the quick brown fox jumps over the lazy dog"] * (args.prompt_words // 9 + 1))

    rows = []
    for backend in args.backends:
        port = free_port()
        log = tempfile.NamedTemporaryFile("w+", prefix=f"serve-bench-{backend}-", suffix=".log", delete=False)
        proc = start_server(model_dir, backend == "zelmor", args.bits, port, log, args.threads)
        try:
            client = OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", timeout=600, max_retries=0)
            t0 = time.perf_counter()
            try:
                wait_ready(proc, client, args.start_timeout)
            except RuntimeError as e:
                sys.exit(f"serve_bench: {e}, log: {log.name}")
            print(f"serve_bench: {backend} ready in {time.perf_counter() - t0:.0f} s", flush=True)
            one_request(client, prompt, 4)  # warm-up
            for c in args.concurrency:
                tok_s, ttft = measure(client, c, prompt, args.max_tokens, args.rounds)
                rows.append((backend, c, tok_s, ttft))
                print(f"serve_bench: {backend} x{c}: {tok_s:.2f} tok/s, TTFT {ttft * 1000:.0f} ms", flush=True)
        finally:
            stop_server(proc)
            log.close()

    label = f"INT{args.bits} experts" if "zelmor" in args.backends else ""
    print(f"\n| backend | concurrent requests | output tok/s | median TTFT (ms) |\n|---|---|---|---|")
    for backend, c, tok_s, ttft in rows:
        name = f"vLLM + zelmor ({label})" if backend == "zelmor" else "vLLM CPU MoE (bf16)"
        print(f"| {name} | {c} | {tok_s:.2f} | {ttft * 1000:.0f} |")


if __name__ == "__main__":
    main()
