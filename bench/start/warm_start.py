"""Start-up time of a whole model: `Model.from_pretrained` and the first token,
cold (no caches) and warm (caches built, a fresh process).

    PYTHONPATH=build:python .venv/bin/python bench/start/warm_start.py MODEL_DIR [--bits 4]

MODEL_DIR is filled with a random bf16 model of the bench shape (hidden 2048,
12 layers, 64 experts top-8, intermediate 768, 32/4 heads of 128, vocab 32000;
about 7.5 GB, one shard per layer) unless it already holds one. Keep it outside
the repository. "Cold" means: the model's caches removed and the shards'
pages advised out of the page cache (posix_fadvise DONTNEED, no root needed;
pages another process holds may stay). "Warm" is the next start in a new
process with every cache in place and in the page cache.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

BENCH_CONFIG = os.path.join(os.path.dirname(__file__), "..", "decode_synthetic", "configs", "qwen3_30b_a3b_12l.json")


def _random_bf16(rng, shape):
    """Random bf16 bit patterns of magnitude 2^-6..2^-5 with random signs:
    cheap to make in bulk, and in the range real projections have."""
    bits = rng.integers(0, 1 << 16, size=shape, dtype=np.uint16)
    return (bits & np.uint16(0x807F)) | np.uint16(0x3C80)


def write_bench_model(model_dir, seed=0):
    from zelmor_host.synthetic import _write_shard  # noqa: PLC0415
    from zelmor_host.synthetic_model import _tokenizer  # noqa: PLC0415

    with open(BENCH_CONFIG) as f:
        shape = json.load(f)
    h, n_layers, vocab = shape["hidden_size"], shape["num_hidden_layers"], shape["vocab_size"]
    heads, kv, hd = shape["num_attention_heads"], shape["num_key_value_heads"], shape["head_dim"]
    experts, inter = shape["num_experts"], shape["moe_intermediate_size"]
    config = {
        "architectures": ["Qwen3MoeForCausalLM"], "model_type": "qwen3_moe", "hidden_size": h,
        "num_hidden_layers": n_layers, "num_attention_heads": heads, "num_key_value_heads": kv, "head_dim": hd,
        "vocab_size": vocab, "moe_intermediate_size": inter, "num_experts": experts,
        "num_experts_per_tok": shape["num_experts_per_tok"], "norm_topk_prob": True, "rms_norm_eps": 1e-6,
        "rope_theta": 1e6, "max_position_embeddings": 4096, "tie_word_embeddings": False, "hidden_act": "silu",
    }
    text = json.dumps(config, indent=2)
    config_path = os.path.join(model_dir, "config.json")
    if os.path.exists(config_path) and open(config_path).read() == text:
        return False
    os.makedirs(model_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    ones = lambda n: np.full(n, 0x3F80, np.uint16)  # noqa: E731  (bf16 1.0)
    weight_map = {}

    def shard(name, tensors):
        _write_shard(os.path.join(model_dir, name), tensors)
        weight_map.update(dict.fromkeys(tensors, name))

    t0 = time.perf_counter()
    shard("model-embed.safetensors", {"model.embed_tokens.weight": _random_bf16(rng, (vocab, h)),
                                      "model.norm.weight": ones(h), "lm_head.weight": _random_bf16(rng, (vocab, h))})
    for i in range(n_layers):
        b = f"model.layers.{i}"
        t = {f"{b}.input_layernorm.weight": ones(h), f"{b}.post_attention_layernorm.weight": ones(h),
             f"{b}.self_attn.q_proj.weight": _random_bf16(rng, (heads * hd, h)),
             f"{b}.self_attn.k_proj.weight": _random_bf16(rng, (kv * hd, h)),
             f"{b}.self_attn.v_proj.weight": _random_bf16(rng, (kv * hd, h)),
             f"{b}.self_attn.o_proj.weight": _random_bf16(rng, (h, heads * hd)),
             f"{b}.self_attn.q_norm.weight": ones(hd), f"{b}.self_attn.k_norm.weight": ones(hd),
             f"{b}.mlp.gate.weight": _random_bf16(rng, (experts, h))}
        for e in range(experts):
            for proj, s in (("gate_proj", (inter, h)), ("up_proj", (inter, h)), ("down_proj", (h, inter))):
                t[f"{b}.mlp.experts.{e}.{proj}.weight"] = _random_bf16(rng, s)
        shard(f"model-{i:05d}.safetensors", t)
        print(f"  wrote layer {i + 1}/{n_layers} ({time.perf_counter() - t0:.0f} s)", flush=True)
    with open(os.path.join(model_dir, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f)
    _tokenizer(model_dir, vocab)
    with open(config_path, "w") as f:  # last: its presence marks a complete directory
        f.write(text)
    return True


def drop_from_page_cache(model_dir):
    for name in os.listdir(model_dir):
        path = os.path.join(model_dir, name)
        if name.endswith(".safetensors") and os.path.isfile(path):
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def one_start(model_dir, bits, threads):
    """Runs in the child: the timed start, printed as one JSON line."""
    t0 = time.perf_counter()
    c0 = time.process_time()
    from zelmor_host.model import Model  # noqa: PLC0415

    t_import, c_import = time.perf_counter(), time.process_time()
    model = Model.from_pretrained(model_dir, bits=bits, threads=threads, max_seq=256)
    t_loaded, c_loaded = time.perf_counter(), time.process_time()
    ids = model.text.encode("the quick brown fox")
    model.prefill(ids)
    t_first, c_first = time.perf_counter(), time.process_time()
    phases = {"import": t_import - t0, **getattr(model, "load_phases", {}), "first token": t_first - t_loaded}
    cpu = {"import": c_import - c0, **getattr(model, "load_phases_cpu", {}), "first token": c_first - c_loaded}
    print(json.dumps({"total": t_first - t0, "from_pretrained": t_loaded - t_import, "phases": phases,
                      "phases_cpu": cpu, "cpu": c_first - c0, "load_first": t_first - t_import}))


def run_child(model_dir, bits, threads):
    cmd = [sys.executable, __file__, model_dir, "--bits", str(bits), "--child"]
    if threads:
        cmd += ["--threads", str(threads)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(label, r):
    print(f"{label}: {r['total']:.2f} s to the first token, {r['load_first']:.2f} s of it from_pretrained + "
          f"first token (CPU/wall {r['cpu'] / r['total']:.2f})")
    print(f"    {'phase':<20} {'wall s':>8} {'CPU s':>8}")
    for k, v in r["phases"].items():
        print(f"    {k:<20} {v:8.2f} {r['phases_cpu'].get(k, float('nan')):8.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("--bits", type=int, default=4, choices=(4, 8))
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--warm-only", action="store_true", help="keep the caches; time warm starts only")
    ap.add_argument("--warm-runs", type=int, default=2)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    model_dir = os.path.abspath(a.model_dir)
    if a.child:
        one_start(model_dir, a.bits, a.threads)
        return
    if write_bench_model(model_dir):
        print(f"wrote the bench model to {model_dir}")
    if not a.warm_only:
        shutil.rmtree(os.path.join(model_dir, ".zelmor_cache"), ignore_errors=True)
        drop_from_page_cache(model_dir)
        report("cold", run_child(model_dir, a.bits, a.threads))
    for i in range(a.warm_runs):
        report(f"warm {i + 1}", run_child(model_dir, a.bits, a.threads))


if __name__ == "__main__":
    main()
