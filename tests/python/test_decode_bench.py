"""bench_decode_synthetic on small configurations of both model kinds."""
import json

import pytest

import zelmor

HYBRID = {"hidden_size": 128, "num_hidden_layers": 4, "vocab_size": 256, "full_attention_interval": 2,
          "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_key_head_dim": 32,
          "linear_value_head_dim": 32, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32,
          "num_experts": 512, "num_experts_per_tok": 2, "moe_intermediate_size": 128,
          "shared_expert_intermediate_size": 128, "model_type": "llama"}
MLA = {"hidden_size": 128, "num_hidden_layers": 3, "vocab_size": 256, "num_attention_heads": 2, "kv_lora_rank": 64,
       "qk_nope_head_dim": 32, "qk_rope_head_dim": 16, "v_head_dim": 64, "q_lora_rank": 128,
       "first_k_dense_replace": 1, "intermediate_size": 100, "n_routed_experts": 8, "num_experts_per_tok": 2,
       "moe_intermediate_size": 128, "n_shared_experts": 1, "scoring_func": "sigmoid"}


def run(tmp_path, capfd, config, **kw):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    zelmor.bench_decode_synthetic(str(path), num_steps=3, warmup=2, num_threads=2, **kw)
    return capfd.readouterr().err


@pytest.mark.parametrize("config, wrapped, lines", [
    (HYBRID, False, ["Model: hidden=128, layers=4, vocab=256, type=QCN",
                     "LA: nk=2, nv=4, dk=32, dv=32, hr=2, conv_dim=256, qkvz_dim=384",
                     "GQA: heads=4, kv_heads=2, head_dim=32, gated=false",
                     "MoE: experts=512, topk=2, intermediate=128, shared=128 (alloc=8)",
                     "Layers: 2 LA + 2 GQA = 4 total"]),
    (MLA, True, ["Model: hidden=128, layers=3, vocab=256, type=MLA",
                 "MLA: heads=2, kv_lora_rank=64, qk_nope=32, qk_rope=16, v_head=64",
                 "MLA Q path: LoRA (rank=128)", "Dense MLP: intermediate=100 (padded=128)",
                 "Layers: 3 MLA (1 dense + 2 MoE) = 3 total"]),
], ids=["hybrid", "mla_text_config"])
def test_bench_reports_both_kinds(tmp_path, capfd, config, wrapped, lines):
    err = run(tmp_path, capfd, {"text_config": config} if wrapped else config, timing=True, max_experts=8)
    for line in lines + ["Quantization: INT4, group_size=128", "Running 2 warmup + 3 timed steps...",
                         "=== RESULTS (3 steps) ===", "Per-component average (ms):", "  TOTAL:        "]:
        assert line in err, f"{line!r} missing from:\n{err}"
    assert "Speed: " in err and " tok/s" in err


def test_bench_without_timing_or_tiling_and_int8(tmp_path, capfd):
    err = run(tmp_path, capfd, HYBRID, timing=False, tiled=False, num_bits=8, max_experts=4)
    assert "Per-component average" not in err and "Repacking to tiled" not in err
    assert "Quantization: INT8" in err and "=== RESULTS (3 steps) ===" in err


@pytest.mark.parametrize("config", [HYBRID, MLA], ids=["gqa", "mla"])
@pytest.mark.parametrize("kv_dtype", ["bf16", "f16"])
def test_bench_precision_options(tmp_path, capfd, config, kv_dtype):
    # The steps start past row 0: rows never written must read as finite values of the cache's type.
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    r = zelmor.bench_decode_synthetic(str(path), num_steps=3, warmup=2, num_threads=2, max_experts=8, group_size=32,
                                      dense_bits=8, proj_bits=[0, 4, 4, 0], kv_dtype=kv_dtype, prompt_tokens=5)
    err = capfd.readouterr().err
    assert "Quantization: INT4, group_size=32" in err and "decode-store matrices INT8" in err
    assert "Attention projections q/k/v/o: INT8/INT4/INT4/INT8" in err
    assert r["tg_tok_s"] > 0 and r["pp_tok_s"] > 0
    with pytest.raises(ValueError, match="group_size must be 8, 16, 32, 64 or 128, got 48"):
        zelmor.bench_decode_synthetic(str(path), num_steps=1, warmup=0, num_threads=2, max_experts=8, group_size=48)
    with pytest.raises(ValueError, match="kv_dtype must be 'f32', 'bf16' or 'f16', got 'f8'"):
        zelmor.bench_decode_synthetic(str(path), num_steps=1, warmup=0, num_threads=2, max_experts=8, kv_dtype="f8")


def test_bench_input_errors(tmp_path):
    with pytest.raises(OSError, match="Failed to read"):
        zelmor.bench_decode_synthetic(str(tmp_path / "missing.json"))
    bad = tmp_path / "bad.json"
    bad.write_text("{oops")
    with pytest.raises(ValueError, match="Invalid JSON: "):
        zelmor.bench_decode_synthetic(str(bad))
    nokey = tmp_path / "nokey.json"
    nokey.write_text(json.dumps({"hidden_size": 128}))
    with pytest.raises(zelmor.InternalFault, match="num_hidden_layers"):
        zelmor.bench_decode_synthetic(str(nokey))


@pytest.mark.parametrize("extra, line", [
    ({"num_experts": 16}, "MoE: experts=16, topk=2, intermediate=128, shared=0 (alloc=4)"),
    ({"num_local_experts": 8}, "MoE: experts=8, topk=2, intermediate=128, shared=0 (alloc=4)"),
    ({"num_experts": 16, "shared_expert_intermediate_size": 256}, "MoE: experts=16, topk=2, intermediate=128, shared=256 (alloc=4)"),
], ids=["no_shared_key", "num_local_experts", "shared_size_key"])
def test_bench_runs_the_config_family(tmp_path, capfd, extra, line):
    config = {"hidden_size": 128, "num_hidden_layers": 2, "vocab_size": 256, "num_attention_heads": 4,
              "num_key_value_heads": 2, "head_dim": 32, "num_experts_per_tok": 2, "moe_intermediate_size": 128,
              "model_type": "qwen3_moe", **extra}
    err = run(tmp_path, capfd, config, max_experts=4)
    assert line in err, err
    assert "GQA: heads=4, kv_heads=2, head_dim=32, gated=false" in err and "LA: " not in err
