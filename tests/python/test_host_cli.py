"""The command-line entry points: bad input is one line and exit status 2."""
import json
import subprocess
import sys

import pytest
from host_models import write_tokenizer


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
