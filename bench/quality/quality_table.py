"""Logit error against weight bytes per token, one row per quantization preset.

A model of the bench shape (a bench config's widths, fewer layers) is a
seeded transformers initialisation (the tests' whole-model oracle fixture,
saved in bf16); transformers in f32 gives the reference logits of the same
64 tokens; each preset loads the model through `Model.from_pretrained` and
reports the whole-model relative L2 over every position's logits, with the
weight bytes one generated token reads on the config's full depth (decode-store
matrices and router gates, top-k experts per layer).

    PYTHONPATH=build:python .venv/bin/python bench/quality/quality_table.py \\
        --config bench/decode_synthetic/configs/qwen3_30b_a3b_12l.json --layers 2 --work /tmp/zelmor-quality
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np

# (label, bits, group_size, dense_bits[, kv_dtype]): dense_bits an int or {role: width}.
PRESETS = [
    ("INT8", 8, 128, 8),
    ("INT4 g128", 4, 128, 4),
    ("INT4 g64", 4, 64, 4),
    ("INT4 g32", 4, 32, 4),
    ("INT4 g128, attention INT8", 4, 128, {"attention": 8}),
    ("INT4 g128, q INT8", 4, 128, {"q": 8}),
    ("INT4 g128, k + v INT8", 4, 128, {"k": 8, "v": 8}),
    ("INT4 g128, o INT8", 4, 128, {"o": 8}),
    ("INT4 g128, k + v + o INT8", 4, 128, {"k": 8, "v": 8, "o": 8}),
    ("INT4 g128, v + o INT8", 4, 128, {"v": 8, "o": 8}),
    ("INT4 g128, k + o INT8", 4, 128, {"k": 8, "o": 8}),
    ("INT4 g128, v + o INT8, KV bf16", 4, 128, {"v": 8, "o": 8}, "bf16"),
    ("INT4 g128, v + o INT8, KV f16", 4, 128, {"v": 8, "o": 8}, "f16"),
    ("INT4 g64, k + v INT8", 4, 64, {"k": 8, "v": 8}),
    ("INT4 g32, k + v INT8", 4, 32, {"k": 8, "v": 8}),
    ("INT4 g128, LM head INT8", 4, 128, {"lm_head": 8}),
    ("INT4 g128, experts INT8", 8, 128, 4),
    ("mixed g128 (attention + head INT8)", 4, 128, 8),
    ("mixed g64 (attention + head INT8)", 4, 64, 8),
    ("mixed g32 (attention + head INT8)", 4, 32, 8),
]


def matrix_bytes(rows, cols, bits, group):
    return rows * cols * bits // 8 + rows * (cols // group) * 2


def bytes_per_token(c, layers, bits, group, dense_bits):
    """Weights one generated token reads on a qwen3_moe-shaped config."""
    from zelmor_host.decode_weights import role_bits  # noqa: PLC0415

    w = role_bits(bits, dense_bits)
    h, heads, kv, hd = c["hidden_size"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    attn = sum(matrix_bytes(r, k, w[proj], group)
               for proj, r, k in (("q", heads * hd, h), ("k", kv * hd, h), ("v", kv * hd, h), ("o", h, heads * hd)))
    gate = c["num_experts"] * h * 4
    expert = matrix_bytes(2 * c["moe_intermediate_size"], h, bits, group) + matrix_bytes(
        h, c["moe_intermediate_size"], bits, group)
    head = matrix_bytes(c["vocab_size"], h, w["lm_head"], group)
    return layers * (attn + gate + c["num_experts_per_tok"] * expert) + head


def reference_logits(model_dir, c, layers, seed, ids, threads):
    """Writes the model and returns transformers' f32 logits of `ids`."""
    import torch  # noqa: PLC0415

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures"))
    from host_models import write_tiny_model  # noqa: PLC0415

    torch.set_num_threads(threads)
    keys = ("hidden_size", "vocab_size", "num_attention_heads", "num_key_value_heads", "head_dim", "num_experts",
            "num_experts_per_tok", "moe_intermediate_size", "norm_topk_prob", "rms_norm_eps")
    model = write_tiny_model(model_dir, c["model_type"], seed=seed, num_hidden_layers=layers,
                             **{k: c[k] for k in keys if k in c})
    with torch.no_grad():
        out = model(torch.tensor([ids])).logits[0].float().numpy()
    del model
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--config", required=True, help="bench config (qwen3_moe shape)")
    ap.add_argument("--layers", type=int, default=2, help="layers of the measured model")
    ap.add_argument("--work", required=True, help="folder for the random model and its caches")
    ap.add_argument("--tokens", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--only", action="append", help="run only presets whose label starts with this")
    ap.add_argument("--json", help="also write the rows here")
    args = ap.parse_args(argv)

    from zelmor_host.model import Model  # noqa: PLC0415

    with open(args.config) as f:
        c = json.load(f)
    model_dir = os.path.join(args.work, f"{os.path.splitext(os.path.basename(args.config))[0]}_{args.layers}l"
                                        f"_s{args.seed}")
    t = time.perf_counter()
    ids = [(7 + 31 * i) % c["vocab_size"] for i in range(args.tokens)]
    # Written once per folder: the reference beside the model marks it complete.
    ref_path = os.path.join(model_dir, f"reference_logits_{args.tokens}.npy")
    if os.path.exists(ref_path):
        ref = np.load(ref_path)
    else:
        ref = reference_logits(model_dir, c, args.layers, args.seed, ids, args.threads)
        np.save(ref_path, ref)
    print(f"model {model_dir} ready in {time.perf_counter() - t:.0f} s", file=sys.stderr, flush=True)

    rows = []
    print(f"| preset | relative L2 ({args.layers} layers) | MB / token ({c['num_hidden_layers']} layers) |")
    print("| --- | --- | --- |")
    for label, bits, group, dense, *kv in PRESETS:
        if args.only and not any(label.startswith(o) for o in args.only):
            continue
        m = Model.from_pretrained(model_dir, bits=bits, group_size=group, dense_bits=dense, max_seq=args.tokens,
                                  threads=args.threads, kv_dtype=kv[0] if kv else "f32")
        got = m.logits_for(ids)
        err = float(np.linalg.norm(got - ref) / np.linalg.norm(ref))
        mb = bytes_per_token(c, c["num_hidden_layers"], bits, group, dense) / 1e6
        del m
        rows.append(dict(preset=label, bits=bits, group_size=group, dense_bits=dense, rel_l2=err, mb_per_token=mb))
        print(f"| {label} | {err:.3f} | {mb:.1f} |", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(config=args.config, layers=args.layers, tokens=args.tokens, rows=rows), f, indent=1)


if __name__ == "__main__":
    main()
