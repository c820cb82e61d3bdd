"""The command-line entry points: bad input is one line and exit status 2."""
import json
import re
import resource
import subprocess
import sys
import time

import pytest
from host_models import write_tiny_model, write_tokenizer
from test_decode_bench import MLA


def run(*args):
    return subprocess.run([sys.executable, "-c", "import sys; from zelmor_host.cli import generate_main, bench_main; "
                           "sys.exit({'gen': generate_main, 'bench': bench_main}[sys.argv[1]](sys.argv[2:]))", *args],
                          capture_output=True, text=True, timeout=300)


def unsupported(tmp_path):
    (tmp_path / "config.json").write_text(json.dumps({"model_type": "llama", "hidden_size": 64}))
    return tmp_path


def no_tokenizer(tmp_path):
    cfg = {"model_type": "qwen3_moe", "hidden_size": 64, "num_hidden_layers": 2, "vocab_size": 512,
           "num_attention_heads": 4, "num_key_value_heads": 2, "num_experts": 4, "num_experts_per_tok": 2,
           "moe_intermediate_size": 32}
    (tmp_path / "config.json").write_text(json.dumps(cfg))
    return tmp_path


def bad_tokenizer(tmp_path):
    no_tokenizer(tmp_path)
    (tmp_path / "tokenizer.json").write_text("not json")
    return tmp_path


CASES = [
    (lambda p: p / "absent", "not a model directory"),
    (lambda p: p, "not a model directory (no config.json)"),
    (unsupported, "unsupported model family 'llama'"),
    (no_tokenizer, "missing tokenizer: no tokenizer.json"),
    (bad_tokenizer, "cannot load"),
]


@pytest.mark.parametrize("entry", ["gen", "bench"])
@pytest.mark.parametrize("make,message", CASES, ids=["absent", "no_config", "family", "no_tokenizer", "bad_tokenizer"])
def test_errors_are_one_line_and_status_2(tmp_path, entry, make, message):
    model_dir = make(tmp_path)
    extra = ["--prompt", "hi"] if entry == "gen" else []
    out = run(entry, "--model-dir", str(model_dir), *extra)
    assert out.returncode == 2, out.stderr
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0], out.stderr
    assert "Traceback" not in out.stderr


def test_bench_config_that_is_missing(tmp_path):
    out = run("bench", "--config", str(tmp_path / "none.json"))
    assert out.returncode == 2 and out.stderr.strip() == f"zelmor-bench: error: no such config file: {tmp_path / 'none.json'}"


def test_usage_errors(tmp_path):
    write_tokenizer(tmp_path)
    out = run("gen", "--model-dir", str(tmp_path))  # neither --prompt nor --chat
    assert out.returncode == 2 and "one of the arguments --prompt --chat is required" in out.stderr


@pytest.fixture(scope="module")
def tiny_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("qwen3_moe")
    write_tiny_model(str(path), "qwen3_moe", num_hidden_layers=2)
    return str(path)


def test_generate_streams_text_and_reports_speed(tiny_dir):
    out = run("gen", "--model-dir", tiny_dir, "--prompt", "the quick brown fox", "--max-tokens", "6",
              "--threads", "2", "--max-seq", "64")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip()  # random weights, random text
    summary = out.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"prompt: \d+ tokens, [0-9.]+ tok/s \| generated: [1-6] tokens, [0-9.]+ tok/s \| "
                        r"time to first token: [0-9.]+s", summary), summary


def test_chat_reads_turns_from_stdin(tiny_dir):
    out = subprocess.run([sys.executable, "-m", "zelmor_host.cli", "--model-dir", tiny_dir, "--chat",
                          "--max-tokens", "3", "--max-seq", "128"],
                         input="hello world\nthe lazy dog\n", capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stderr.count("time to first token") == 2


def test_bench_table_and_roofline_share(tiny_dir):
    out = run("bench", "--model-dir", tiny_dir, "-p", "4", "-n", "4", "-r", "2", "--threads", "2")
    assert out.returncode == 0, out.stderr
    rows = [line for line in out.stdout.splitlines() if line.startswith("| ")]
    assert [c.strip() for c in rows[0].split("|")[1:-1]] == ["model", "bits", "threads", "test", "t/s"]
    assert any(" pp4 " in r for r in rows) and any(" tg4 " in r for r in rows)
    assert re.search(r"\d+\.\d+ ± \d+\.\d+", rows[-1])
    assert re.search(r"weights read per generated token: [0-9.]+ MB; .* = [0-9.]+% of streaming read", out.stdout)


def test_bench_synthetic_config(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(MLA))
    out = run("bench", "--config", str(path), "-p", "70", "-n", "3", "--threads", "2", "--max-experts", "8")
    assert out.returncode == 0, out.stderr
    assert "=== RESULTS (3 steps) ===" in out.stderr and "Prefill: 70 tokens" in out.stderr
    rows = [line for line in out.stdout.splitlines() if line.startswith("| ")]
    assert any(" pp70 " in r for r in rows) and any(" tg3 " in r for r in rows)
    assert re.search(r"% of streaming read \([0-9.]+ GB/s at 2 threads, same run\)", out.stdout)


def test_bench_json_output_and_one_thread_keeps_to_one_core(tmp_path):
    # CPU time over wall time of the whole process tree: one core's worth at most.
    path = tmp_path / "config.json"
    path.write_text(json.dumps(MLA))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    out = run("bench", "--config", str(path), "-p", "16", "-n", "8", "--threads", "1", "--max-experts", "8",
              "--output", "json")
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert out.returncode == 0, out.stderr
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    assert cpu / wall <= 1.05, f"CPU {cpu:.2f}s over {wall:.2f}s wall"
    r = json.loads(out.stdout)
    assert r["threads"] == 1 and r["pp"]["tokens"] == 16 and r["tg"]["tokens"] == 8
    assert r["pp"]["tok_s"] > 0 and r["tg"]["tok_s"] > 0 and r["weight_bytes_per_token"] > 0
    assert r["tg_share_of_stream_read"] == pytest.approx(r["tg_gbs"] / r["stream_read_gbs"])
