"""The reference host's demo end to end: synthetic model, cache build, cache
reuse, and agreement with an unquantized reference."""
import os
import re
import subprocess
import sys


def run_demo(tmp_path, *args):
    env = {**os.environ, "ZELMOR_LOG": "info", "ZELMOR_LOG_STYLE": "never"}
    out = subprocess.run([sys.executable, "-m", "zelmor_host.demo", "--synthetic-dir", str(tmp_path / "model"),
                          "--threads", "2", "--tokens", "2", *args],
                         env=env, capture_output=True, text=True, check=True, timeout=600)
    return out.stdout, out.stderr


def errors(stdout):
    return [float(x) for x in re.findall(r"relative error vs unquantized f32 reference ([0-9.]+)", stdout)]


def test_demo_builds_then_reuses_caches(tmp_path):
    stdout, stderr = run_demo(tmp_path)
    assert "CPU features:" in stderr and "worker pool of 2 threads" in stderr
    assert "building from safetensors" in stderr
    errs = errors(stdout)
    assert len(errs) == 2 and all(e < 0.35 for e in errs)  # INT4 noise of a gated MLP

    stdout, stderr = run_demo(tmp_path, "--bits", "8")
    assert all(e < 0.03 for e in errors(stdout))

    stdout, stderr = run_demo(tmp_path)
    assert "building from safetensors" not in stderr  # both caches mapped this time
    assert "Dual cache loaded" in stderr
