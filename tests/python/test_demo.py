"""The reference host's demo end to end: synthetic model, cache build, cache
reuse, and agreement with an unquantized reference."""
import os
import re
import subprocess
import sys

import pytest


def run_demo(tmp_path, *args):
    env = {**os.environ, "ZELMOR_LOG": "info", "ZELMOR_LOG_STYLE": "never"}
    out = subprocess.run([sys.executable, "-m", "zelmor_host.demo", "--synthetic-dir", str(tmp_path / "model"),
                          "--threads", "2", "--tokens", "2", *args],
                         env=env, capture_output=True, text=True, check=True, timeout=600)
    return out.stdout, out.stderr


def errors(stdout):
    """(measured, expected from quantizing the weights alone) per layer line."""
    return [(float(a), float(b)) for a, b in re.findall(
        r"relative error vs unquantized f32 reference ([0-9.]+) \(INT\d quantization of these weights alone: "
        r"([0-9.]+)\)", stdout)]


def test_demo_builds_then_reuses_caches(tmp_path):
    stdout, stderr = run_demo(tmp_path)
    assert (stdout + stderr).count("CPU features:") == 1 and "worker pool of 2 threads" in stderr
    assert "building from safetensors" in stderr
    errs = errors(stdout)
    assert len(errs) == 2 and all(e < 0.35 for e, _ in errs)  # INT4 noise of a gated MLP
    # The measured error is the weights' own quantization error (plus the INT16 activations).
    assert all(abs(e - q) < 0.1 * q for e, q in errs), errs

    stdout, stderr = run_demo(tmp_path, "--bits", "8")
    errs = errors(stdout)
    assert len(errs) == 2 and all(e < 0.03 and abs(e - q) < 0.2 * q for e, q in errs), errs

    stdout, stderr = run_demo(tmp_path)
    assert "building from safetensors" not in stderr  # both caches mapped this time
    assert "Dual cache loaded" in stderr


@pytest.mark.parametrize("args, message", [
    (["--max-layers", "0"], "--max-layers must be at least 1"),
    (["--tokens", "0"], "--threads and --tokens must be at least 1"),
    (["--model-dir", "/nonexistent"], "--model-dir /nonexistent: no config.json there"),
    (["--model-dir", "{broken}"], "zelmor-demo: error: Failed to parse config.json"),
])
def test_demo_errors_are_one_line_with_status_2(tmp_path, args, message):
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "config.json").write_text("{not json")
    args = [a.replace("{broken}", str(broken)) for a in args]
    out = subprocess.run([sys.executable, "-m", "zelmor_host.demo", "--synthetic-dir", str(tmp_path / "m"), *args],
                         env={**os.environ, "ZELMOR_LOG": "off"}, capture_output=True, text=True, timeout=600)
    assert out.returncode == 2, out.stderr
    # One error line, last (argparse prints its usage above it); no traceback.
    lines = out.stderr.strip().splitlines()
    assert lines[-1].startswith("zelmor-demo: error: ") and message in lines[-1], out.stderr
    assert "Traceback" not in out.stderr and sum("error" in line for line in lines) == 1


def test_demo_help_works():
    out = subprocess.run([sys.executable, "-m", "zelmor_host.demo", "--help"], capture_output=True, text=True,
                         check=True)
    assert "--max-layers" in out.stdout
