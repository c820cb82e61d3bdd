"""The decode weights cache: a second start reads the cache (no shard read for
those weights) and computes bit-identical logits; a changed source, changed
settings or a damaged cache rebuilds with one line and never loads; two
processes building at once leave one cache."""
import fcntl
import glob
import os
import signal
import subprocess
import sys

import numpy as np
import pytest
from host_models import FAMILY_CONFIGS, write_tiny_model

from zelmor_host import decode_weights
from zelmor_host.model import Model

IDS = [3, 17, 5, 42, 8, 11, 29, 2, 60, 7]
HERE = os.path.dirname(__file__)


def cache_file(path):
    found = glob.glob(os.path.join(path, ".zelmor_cache", "decode_weights_int4_g*.bin"))
    assert len(found) == 1, found
    return found[0]


def logits(path):
    return Model.from_pretrained(path, bits=4, threads=2, max_seq=32).logits_for(IDS)


def no_store(*a, **k):
    raise AssertionError("weights were stored from the checkpoint")


@pytest.fixture(scope="module")
def qwen(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("qwen3_moe"))
    write_tiny_model(path, "qwen3_moe")
    return path, logits(path)


# Every family: each stores its own mix of host arrays (q/k norms, biases, sinks,
# MLA tables, linear-attention tables) and of dense, shared and gated blocks.
@pytest.mark.parametrize("family", sorted(FAMILY_CONFIGS))
def test_second_start_reads_the_cache_and_agrees_bit_for_bit(tmp_path, monkeypatch, family):
    path = str(tmp_path)
    write_tiny_model(path, family)
    built = logits(path)
    assert os.path.exists(cache_file(path) + ".sum")
    monkeypatch.setattr(decode_weights, "store_model_weights", no_store)
    again = Model.from_pretrained(path, bits=4, threads=2, max_seq=32)
    np.testing.assert_array_equal(again.logits_for(IDS), built)


def touch_shard(path):
    shard = sorted(glob.glob(os.path.join(path, "*.safetensors")))[0]
    st = os.stat(shard)
    os.utime(shard, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))


def truncate(path):
    f = cache_file(path)
    os.truncate(f, os.path.getsize(f) // 2)


def flip_byte(path):
    f = cache_file(path)
    with open(f, "r+b") as fh:
        fh.seek(os.path.getsize(f) - 100)
        b = fh.read(1)
        fh.seek(-1, 1)
        fh.write(bytes([b[0] ^ 0x40]))


def drop_sum(path):
    os.remove(cache_file(path) + ".sum")


def other_settings(path, monkeypatch):
    monkeypatch.setattr(decode_weights, "_HOST_FORMAT", decode_weights._HOST_FORMAT + 1)


CASES = {
    "shard mtime": (lambda p, mp: touch_shard(p), "built from other weights"),
    "settings": (other_settings, "built with other settings"),
    "truncated": (lambda p, mp: truncate(p), "checksum"),
    "corrupt": (lambda p, mp: flip_byte(p), "checksum mismatch"),
    "no checksums": (lambda p, mp: drop_sum(p), "no checksum file"),
    "header": (lambda p, mp: open(cache_file(p), "r+b").write(b"JUNK"), "Bad magic"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_stale_or_damaged_cache_is_rebuilt_with_one_line(qwen, monkeypatch, capfd, case):
    path, want = qwen
    change, why = CASES[case]
    change(path, monkeypatch)
    capfd.readouterr()
    calls = []
    real = decode_weights.store_model_weights
    monkeypatch.setattr(decode_weights, "store_model_weights", lambda *a, **k: calls.append(1) or real(*a, **k))
    got = logits(path)
    lines = [ln for ln in capfd.readouterr().err.splitlines() if "rebuilding the decode weights cache" in ln]
    assert len(lines) == 1 and why in lines[0], lines
    assert calls == [1]
    np.testing.assert_array_equal(got, want)
    # The rebuilt cache loads.
    monkeypatch.setattr(decode_weights, "store_model_weights", no_store)
    np.testing.assert_array_equal(logits(path), want)


def test_concurrent_builders_leave_one_cache(tmp_path):
    path = str(tmp_path)
    write_tiny_model(path, "qwen3_moe")
    code = ("import sys, numpy as np; from zelmor_host.model import Model\n"
            f"m = Model.from_pretrained({path!r}, bits=4, threads=1, max_seq=32)\n"
            f"np.save(sys.argv[1], m.logits_for({IDS!r}))\n")
    env = dict(os.environ, ZELMOR_LOG="info", ZELMOR_LOG_STYLE="never",
               PYTHONPATH=os.pathsep.join([os.path.join(HERE, "..", "fixtures"), os.environ.get("PYTHONPATH", "")]))
    procs = [subprocess.Popen([sys.executable, "-c", code, str(tmp_path / f"out{i}.npy")], env=env,
                              stderr=subprocess.PIPE, text=True) for i in range(2)]
    errs = [p.communicate(timeout=600)[1] for p in procs]
    assert all(p.returncode == 0 for p in procs), errs
    loads = sum(e.count("decode weights from") for e in errs)
    assert loads == 1, errs  # one process stored the weights, the other read its cache
    cache = cache_file(path)
    assert not glob.glob(cache + ".tmp*")
    np.testing.assert_array_equal(np.load(tmp_path / "out0.npy"), np.load(tmp_path / "out1.npy"))
    assert not os.path.exists(cache + ".lock")  # the lock goes with its holder


def test_lock_and_leftovers(tmp_path, capfd):
    """A dead builder's temporary goes even while the cache is valid; a lock
    name that is a link is never followed (nothing is created at its target)
    and the weights are still stored, uncached."""
    path = str(tmp_path)
    write_tiny_model(path, "qwen3_moe")
    want = logits(path)
    cache = cache_file(path)
    left = cache + ".tmp.999999"
    with open(left, "wb") as f:
        f.write(b"half a file")
    np.testing.assert_array_equal(logits(path), want)
    assert not os.path.exists(left)

    os.remove(cache)
    target = tmp_path / "elsewhere"
    os.symlink(target, cache + ".lock")
    capfd.readouterr()
    np.testing.assert_array_equal(logits(path), want)
    assert not target.exists()
    assert "decode weights are not cached" in capfd.readouterr().err


def test_wait_for_a_held_lock_says_who_and_stops_on_ctrl_c(tmp_path):
    path = str(tmp_path)
    write_tiny_model(path, "qwen3_moe")
    logits(path)
    cache = cache_file(path)
    os.remove(cache)
    with open(cache + ".lock", "w") as lock:  # another builder, alive
        lock.write("4242")
        lock.flush()
        fcntl.flock(lock, fcntl.LOCK_EX)
        code = f"from zelmor_host.model import Model\nModel.from_pretrained({path!r}, bits=4, threads=1, max_seq=32)\n"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(HERE, "..", "fixtures"),
                                                           os.environ.get("PYTHONPATH", "")]))
        env.pop("ZELMOR_LOG", None)  # the default level
        proc = subprocess.Popen([sys.executable, "-c", code], env=env, stderr=subprocess.PIPE, text=True)
        line = ""
        while "Waiting for" not in line:
            line = proc.stderr.readline()
            assert line or proc.poll() is None, "exited without waiting"
        assert "Waiting for process 4242, since " in line and "press Ctrl-C to stop waiting" in line, line
        proc.send_signal(signal.SIGINT)
        rest = proc.communicate(timeout=60)[1]
    assert proc.returncode != 0
    assert "KeyboardInterrupt" in rest, rest
    assert not os.path.exists(cache)
