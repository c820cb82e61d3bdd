"""The command-line entry points: bad input is one line and exit status 2."""
import json
import os
import re
import resource
import subprocess
import sys
import time

import numpy as np
import pytest
from host_models import small_synthetic_model, write_tiny_model, write_tokenizer
from test_decode_bench import MLA

from zelmor_host.decode_weights import PRESETS, role_bits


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


def config_with(**values):
    def make(tmp_path):
        no_tokenizer(tmp_path)
        write_tokenizer(tmp_path)
        cfg = json.loads((tmp_path / "config.json").read_text())
        (tmp_path / "config.json").write_text(json.dumps({**cfg, **values}))
        return tmp_path
    return make


CASES = [
    (lambda p: p / "absent", "not a model directory"),
    (lambda p: p, "not a model directory (no config.json)"),
    (unsupported, "unsupported model family 'llama'"),
    (no_tokenizer, "missing tokenizer: no tokenizer.json"),
    (bad_tokenizer, "cannot load"),
    (config_with(eos_token_id=-1), "config.json: eos_token_id must be token ids (integers from 0 to 2^64 - 1), got -1"),
    (config_with(eos_token_id=2 ** 70), "config.json: eos_token_id must be token ids"),
    (config_with(eos_token_id={"id": 1}), "config.json: eos_token_id must be token ids"),
    (config_with(hidden_size=0), "config.json: hidden_size must be positive, got 0"),
    (config_with(num_experts_per_tok=9), "config.json: 9 experts per token, but only 4 experts"),
]


@pytest.mark.parametrize("entry", ["gen", "bench"])
@pytest.mark.parametrize("make,message", CASES, ids=["absent", "no_config", "family", "no_tokenizer", "bad_tokenizer",
                                                     "eos_negative", "eos_huge", "eos_dict", "hidden_0", "topk"])
def test_errors_are_one_line_and_status_2(tmp_path, entry, make, message):
    model_dir = make(tmp_path)
    extra = ["--prompt", "hi"] if entry == "gen" else []
    out = run(entry, "--model-dir", str(model_dir), *extra)
    assert out.returncode == 2, out.stderr
    lines = out.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0], out.stderr
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize("entry", ["gen", "bench"])
def test_group_size_must_divide_the_model_widths(tmp_path, entry):
    model_dir = config_with()(tmp_path)
    extra = ["--prompt", "hi"] if entry == "gen" else []
    out = run(entry, "--model-dir", str(model_dir), "--group-size", "64", *extra)
    prog = "zelmor-generate" if entry == "gen" else "zelmor-bench"
    assert out.returncode == 2 and out.stderr.strip() == (
        f"{prog}: error: group_size 64 does not divide the matrix input widths 32, 64 of this model "
        "(choose from 32, 16, 8)"), out.stderr


def test_bench_config_that_is_missing(tmp_path):
    out = run("bench", "--config", str(tmp_path / "none.json"))
    assert out.returncode == 2 and out.stderr.strip() == f"zelmor-bench: error: no such config file: {tmp_path / 'none.json'}"


def test_usage_errors(tmp_path):
    write_tokenizer(tmp_path)
    out = run("gen", "--model-dir", str(tmp_path))  # neither --prompt nor --chat
    assert out.returncode == 2 and "one of the arguments -p/--prompt -f/--file --chat is required" in out.stderr


BAD_FLAGS = [
    ("gen", ["--top-k", "-1"], "argument --top-k: must be at least 0, got -1"),
    ("gen", ["--temperature", "-0.5"], "argument --temperature/--temp: must be a number >= 0, got -0.5"),
    ("gen", ["--temperature", "nan"], "argument --temperature/--temp: must be a number >= 0, got nan"),
    ("gen", ["--top-p", "0"], "argument --top-p: must be in (0, 1], got 0"),
    ("gen", ["--top-p", "1.5"], "argument --top-p: must be in (0, 1], got 1.5"),
    ("gen", ["--min-p", "2"], "argument --min-p: must be in [0, 1], got 2"),
    ("gen", ["--repeat-penalty", "0"], "argument --repeat-penalty: must be a number > 0, got 0"),
    ("gen", ["--max-seq", "1e9"], "argument --max-seq: invalid integer: '1e9'"),
    ("gen", ["--seed", "-1"], "argument --seed: must be at least 0, got -1"),
    ("gen", ["-t", "0"], "argument -t/--threads: must be at least 1, got 0"),
    ("gen", ["-n", "-2"], "argument -n/--max-tokens: must be at least 0, got -2"),
    ("gen", ["--stop", ""], "argument --stop: must not be empty"),
    ("gen", ["--system", "be brief"], "argument --system: only with --chat"),
    ("bench", ["--max-experts", "-1"], "argument --max-experts: must be at least 0, got -1"),
    ("bench", ["-p", "1e7"], "argument -p/--prompt-tokens: invalid integer: '1e7'"),
    ("bench", ["-o", "xml"], "argument -o/--output: invalid choice: 'xml'"),
    ("gen", ["--group-size", "48"], "argument --group-size: invalid choice: 48"),
    ("bench", ["--dense-bits", "2"], "argument --dense-bits: invalid choice: 2"),
    ("gen", ["-ngl", "99"], "unknown flag: -ngl"),  # not -n with the value "gl"
    ("bench", ["-ngl", "99"], "unknown flag: -ngl"),
]


@pytest.mark.parametrize("entry,flags,message", BAD_FLAGS, ids=[" ".join(f) for _, f, _ in BAD_FLAGS])
def test_bad_flag_values_are_one_line_and_status_2(tmp_path, entry, flags, message):
    extra = ["-p", "hi"] if entry == "gen" and "-p" not in flags else []
    out = run(entry, "-m", str(tmp_path), *extra, *flags)
    prog = "zelmor-generate" if entry == "gen" else "zelmor-bench"
    lines = out.stderr.splitlines()
    assert out.returncode == 2 and len(lines) == 1 and lines[0].startswith(f"{prog}: error: {message}"), out.stderr


@pytest.mark.parametrize("entry", ["gen", "bench"])
def test_version_and_defaults_in_help(entry):
    out = run(entry, "--version")
    assert out.returncode == 0 and re.fullmatch(r"zelmor-(generate|bench) \S+\n", out.stdout)
    text = run(entry, "--help").stdout
    assert "-m MODEL, --model MODEL, --model-dir MODEL" in text and "-t THREADS, --threads THREADS" in text
    assert "(default: 4)" in text  # --bits
    # Zero defaults are shown too.
    assert ("(default: 0, unless the model's generation_config.json sets another)" in " ".join(text.split())
            if entry == "gen" else "(default: 0)" in text)


def test_help_names_the_generation_config_its_defaults_come_from(tmp_path, monkeypatch):
    monkeypatch.setenv("COLUMNS", "1000")  # long paths stay on one line
    (tmp_path / "generation_config.json").write_text(json.dumps({"do_sample": True, "temperature": 0.6}))
    text = " ".join(run("gen", "-m", str(tmp_path), "--help").stdout.split())
    where = f"from {tmp_path / 'generation_config.json'}"
    assert f"0: greedy (default: 0.6, {where})" in text and f"0: no limit (default: 50, {where})" in text


@pytest.fixture(scope="module")
def tiny_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("qwen3_moe")
    write_tiny_model(str(path), "qwen3_moe", num_hidden_layers=2)
    return str(path)


def test_generate_streams_text_and_reports_speed(tiny_dir):
    out = run("gen", "-m", tiny_dir, "-p", "the quick brown fox", "-n", "6", "-t", "2", "--max-seq", "64")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip()  # random weights, random text
    summary = out.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"prompt: \d+ tokens, [0-9.]+ tok/s \| generated: [1-6] tokens, [0-9.]+ tok/s \| "
                        r"time to first token: [0-9.]+s", summary), summary


def test_chat_reads_turns_from_stdin(tiny_dir):
    out = subprocess.run([sys.executable, "-m", "zelmor_host.cli", "--model-dir", tiny_dir, "--chat",
                          "--system", "be brief", "--max-tokens", "3", "--max-seq", "128"],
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


def test_prompt_file_sampling_flags_and_stop(tiny_dir, tmp_path):
    prompt = tmp_path / "prompt.txt"
    prompt.write_text("the quick brown fox")
    args = ["-m", tiny_dir, "-f", str(prompt), "-n", "8", "-t", "2", "--max-seq", "64", "--temperature", "0.8",
            "--top-k", "20", "--top-p", "0.9", "--min-p", "0.05", "--repeat-penalty", "1.1", "--seed", "7"]
    first, again = run("gen", *args), run("gen", *args)
    assert first.returncode == 0, first.stderr
    assert first.stdout == again.stdout  # the same seed samples the same text
    os.mkfifo(tmp_path / "fifo")
    out = run("gen", "-m", tiny_dir, "-f", str(tmp_path / "fifo"))
    assert out.returncode == 2 and out.stderr.strip() == f"zelmor-generate: error: {tmp_path / 'fifo'}: not a regular file"


@pytest.mark.parametrize("fmt", ["json", "csv"])
def test_bench_output_formats(tiny_dir, fmt):
    out = run("bench", "-m", tiny_dir, "-p", "4", "-n", "4", "-r", "2", "-t", "2", "-o", fmt)
    assert out.returncode == 0, out.stderr
    if fmt == "json":
        data = json.loads(out.stdout)
        assert data["pp"]["tokens"] == 4 and len(data["pp"]["samples"]) == 2 and data["tg"]["tok_s"] > 0
        assert data["stream_read_gbs"] > 0
    else:
        lines = out.stdout.strip().splitlines()
        assert lines[0] == "model,bits,threads,test,avg_ts,stddev_ts,weight_bytes_per_token,stream_read_gbs"
        assert [ln.split(",")[3] for ln in lines[1:]] == ["pp4", "tg4"]


def test_bench_synthetic_config(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(MLA))
    out = run("bench", "--config", str(path), "-p", "70", "-n", "3", "--threads", "2", "--max-experts", "8")
    assert out.returncode == 0, out.stderr
    assert "=== RESULTS (3 steps) ===" in out.stderr and "Prefill: 70 tokens" in out.stderr
    rows = [line for line in out.stdout.splitlines() if line.startswith("| ")]
    assert any(" pp70 " in r for r in rows) and any(" tg3 " in r for r in rows)
    assert re.search(r"% of streaming read \([0-9.]+ GB/s at 2 threads, same run\)", out.stdout)


def test_parsing_the_flags_starts_no_library_pool():
    # Every thread alive before the thread bound is applied escapes it (numpy's BLAS
    # pool starts at import), so nothing up to the bound may import numpy.
    code = ("import sys; from zelmor_host import cli\n"
            "for main in (cli.bench_main, cli.generate_main):\n"
            "    try: main(['--help'])\n"
            "    except SystemExit: pass\n"
            "print(sorted(m for m in ('numpy', 'torch', 'tokenizers', 'zelmor') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "[]"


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
    assert r["group_size"] == PRESETS[4]["group_size"] and r["kv_dtype"] == "f32"
    assert r["dense_bits"] == role_bits(4, PRESETS[4]["dense_bits"])
    assert r["pp"]["tok_s"] > 0 and r["tg"]["tok_s"] > 0 and r["weight_bytes_per_token"] > 0
    assert r["tg_share_of_stream_read"] == pytest.approx(r["tg_gbs"] / r["stream_read_gbs"])


def _read_shard(path):
    """{name: bf16 array} of a shard written by the synthetic model."""
    with open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    return {name: np.frombuffer(data[8 + n + h["data_offsets"][0]:8 + n + h["data_offsets"][1]], np.uint16)
            .reshape(h["shape"]) for name, h in header.items()}


def _two_shards(model_dir):
    """The synthetic model re-saved as two shards: the experts, and everything else."""
    from zelmor_host.synthetic import _write_shard

    path = os.path.join(model_dir, "model.safetensors")
    tensors = _read_shard(path)
    os.remove(path)
    shards = {"model-00001-of-00002.safetensors": {k: v for k, v in tensors.items() if ".experts." in k},
              "model-00002-of-00002.safetensors": {k: v for k, v in tensors.items() if ".experts." not in k}}
    for shard, part in shards.items():
        _write_shard(os.path.join(model_dir, shard), part)
    with open(os.path.join(model_dir, "model.safetensors.index.json"), "w") as f:
        json.dump({"weight_map": {k: s for s, part in shards.items() for k in part}}, f)


def _cut(shard, nbytes):
    """Cuts `nbytes` off the end of the shard (a negative count: leaves that many bytes)."""
    def make(d):
        p = os.path.join(d, shard)
        os.truncate(p, os.path.getsize(p) - nbytes if nbytes > 0 else -nbytes)
    return make


def _header(d):
    with open(os.path.join(d, "model-00001-of-00002.safetensors"), "r+b") as f:
        f.seek(8)
        f.write(b"{not json")


def _unlisted(tensor, shard):
    """The shard re-saved without `tensor`, which the index still places there."""
    def make(d):
        from zelmor_host.synthetic import _write_shard

        p = os.path.join(d, shard)
        _write_shard(p, {k: v for k, v in _read_shard(p).items() if k != tensor})
    return make


EXPERTS, OTHERS = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"
BROKEN = [
    ("experts_cut_4k", _cut(EXPERTS, 4096), f"{EXPERTS}: truncated or partly downloaded?"),
    ("others_cut_half", _cut(OTHERS, 200_000), f"{OTHERS}: truncated or partly downloaded?"),
    ("cut_to_100_bytes", _cut(EXPERTS, -100), f"{EXPERTS}: truncated or partly downloaded? (100 bytes"),
    ("bad_header", _header, f"{EXPERTS}: not a valid safetensors file (invalid JSON in header"),
    ("missing_expert", _unlisted("model.layers.1.mlp.experts.3.up_proj.weight", EXPERTS),
     f"{EXPERTS}: has no tensor model.layers.1.mlp.experts.3.up_proj.weight, which model.safetensors.index.json "
     "places there"),
    ("missing_attention", _unlisted("model.layers.0.self_attn.q_proj.weight", OTHERS),
     f"{OTHERS}: has no tensor model.layers.0.self_attn.q_proj.weight"),
]


@pytest.mark.parametrize("entry", ["gen", "bench", "api"])
@pytest.mark.parametrize("name,breaks,message", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_broken_download_is_one_line_naming_the_file(tmp_path, entry, name, breaks, message):
    model_dir = small_synthetic_model(tmp_path / "model")
    _two_shards(model_dir)
    breaks(model_dir)
    if entry == "api":
        from zelmor_host import Model, ModelLoadError

        with pytest.raises(ModelLoadError) as e:
            Model.from_pretrained(model_dir, threads=2, max_seq=64)
        assert str(e.value).startswith(os.path.join(model_dir, message)), e.value
        return
    out = run(entry, "-m", model_dir, "-t", "2", *(["-p", "hi", "--max-seq", "64"] if entry == "gen" else ["-r", "1"]))
    prog = "zelmor-generate" if entry == "gen" else "zelmor-bench"
    lines = out.stderr.strip().splitlines()
    assert out.returncode == 2 and len(lines) == 1, out.stderr
    assert lines[0].startswith(f"{prog}: error: {os.path.join(model_dir, message)}"), out.stderr


def test_more_threads_than_cpus_is_one_line(tiny_dir):
    cpus = len(os.sched_getaffinity(0))
    out = run("gen", "-m", tiny_dir, "-p", "hi", "-n", "2", "--max-seq", "64", "-t", str(cpus + 1))
    assert out.returncode == 0, out.stderr
    lines = out.stderr.strip().splitlines()
    assert lines[0] == f"zelmor-generate: -t {cpus + 1}: this process may run on {cpus} CPUs, using {cpus} threads"
    assert len(lines) == 2 and "TBB" not in out.stderr, out.stderr  # and the summary


def test_a_reader_that_goes_away_is_no_error(tiny_dir):
    read, write = os.pipe()
    os.close(read)  # as `| head` does once it has its lines
    code = "import sys; from zelmor_host.cli import generate_main; sys.exit(generate_main(sys.argv[1:]))"
    with os.fdopen(write, "wb") as stdout:
        out = subprocess.run([sys.executable, "-c", code, "-m", tiny_dir, "-p", "hi", "-n", "8", "--max-seq", "64",
                              "-t", "2"], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=300)
    assert out.returncode == 0 and out.stderr == "", out.stderr


def test_a_warm_start_shows_no_storing_bar(tmp_path):
    from zelmor_host import Model

    path = small_synthetic_model(tmp_path)
    labels = []
    for start in ("cold", "warm"):
        Model.from_pretrained(path, threads=2, max_seq=64, progress=lambda label, done, total: labels.append(
            (start, label))).close()
    assert ("cold", "storing weights") in labels and ("warm", "storing weights") not in labels
