"""system_check() from the host: prints and returns its findings, and logs them at info."""
import json
import os
import subprocess
import sys

import zelmor


def run(code, **env):
    return subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True,
                          check=True)


def test_system_check_prints_and_returns_findings():
    out = run("import json, sys, zelmor; sys.stderr.write(json.dumps(zelmor.system_check()))")
    found = json.loads(out.stderr)  # the log itself writes only errors without a filter
    assert found and all(level in ("info", "warn") for level, _ in found)
    assert any(text.startswith("CPU features: ") for _, text in found)
    assert out.stdout.splitlines() == [("warning: " if level == "warn" else "") + text for level, text in found]


def test_system_check_records_with_filter():
    err = run("import zelmor; zelmor.system_check()", ZELMOR_LOG="info", ZELMOR_LOG_STYLE="never").stderr
    lines = [l for l in err.splitlines() if "zelmor::syscheck" in l]
    assert any("CPU governor" in l for l in lines)
    assert any("System memory:" in l for l in lines)
    assert any(l.split("] ", 1)[1].startswith("CPU features: ") for l in lines)
    assert not any("headroom" in l or "INSUFFICIENT" in l for l in lines)
    assert all(" INFO zelmor::syscheck] " in l or " WARN zelmor::syscheck] " in l for l in lines)


def test_filter_directives_per_target():
    err = run("import zelmor; zelmor.system_check()", ZELMOR_LOG="error,zelmor::syscheck=warn").stderr
    assert "System memory" not in err
    err = run("import zelmor; zelmor.system_check()", ZELMOR_LOG="off,zelmor=info").stderr
    assert "System memory" in err
