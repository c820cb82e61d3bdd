"""What a hostile or unlucky caller can do to an engine: absurd thread counts,
values the kernels cannot take, mutating arguments, Ctrl-C during a build,
other threads running while a load builds caches."""
import _thread
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zelmor
from engine_models import Model


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return Model(tmp_path_factory.mktemp("robust"), hidden=128, inter=64, experts=4, top_k=2, layers=2)


@pytest.fixture(scope="module")
def engine(model):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32)
    return e


@pytest.mark.parametrize("threads", [10_000_000, 2**31 - 1, 2**32 + 1, 2**63])
def test_absurd_thread_counts_are_refused(threads):
    with pytest.raises(ValueError, match="^num_threads must be at most"):
        zelmor.ZelmorEngine(num_threads=threads)


def test_more_threads_than_cpus_warns_once():
    code = ("import os, zelmor; n = os.cpu_count() + 2\n"
            "zelmor.ZelmorEngine(num_threads=n); zelmor.ZelmorEngine(num_threads=n); print('ok')")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env={**os.environ, "ZELMOR_LOG": "warn"})
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
    assert r.stderr.count("threads will share cores") == 1, r.stderr


@pytest.mark.parametrize("kw, text", [
    ({"group_size": 1}, "group_size must be a positive multiple of 16, got 1"),
    ({"group_size": 0}, "group_size must be a positive multiple of 16, got 0"),
    ({"group_size": 40}, "group_size must be a positive multiple of 16, got 40"),
    ({"max_layers": 0}, "max_layers must be at least 1, got 0"),
])
def test_values_the_kernels_cannot_take_fail_up_front(engine, model, kw, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        engine.load(model.path, **kw)
    assert engine.num_moe_layers() == 2  # the loaded model stays


class ClearsOnIndex:
    def __init__(self, lst, value):
        self.lst, self.value = lst, value

    def __index__(self):
        self.lst.clear()
        return self.value


def test_export_list_cleared_by_its_element(engine):
    ids = []
    ids.extend([ClearsOnIndex(ids, 1), 2])
    want = engine.get_experts_batch(0, [1, 2], "w13_packed")
    assert engine.get_experts_batch(0, ids, "w13_packed") == want


def test_destination_resized_during_a_copy_fails_without_harm(engine):
    w13p, w13s, w2p, w2s = (len(engine.get_expert_w13_packed(0)), len(engine.get_expert_w13_scales(0)),
                            len(engine.get_expert_w2_packed(0)), len(engine.get_expert_w2_scales(0)))
    bufs = [bytearray(n) for n in (w13p, w13s, w2p, w2s)]
    stop = threading.Event()
    refused = []

    def shrink():
        while not stop.is_set():
            try:
                bufs[0].clear()
                bufs[0].extend(bytes(w13p))
            except BufferError:
                refused.append(1)

    t = threading.Thread(target=shrink)
    t.start()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                engine.write_experts_all_into(0, *bufs)
            except ValueError:
                pass  # the shrinker got in between calls: too small, nothing written
    finally:
        stop.set()
        t.join()
    engine.write_experts_all_into(0, *bufs)
    assert bytes(bufs[0]) == engine.get_expert_w13_packed(0)


def cache_dir_leftovers(path):
    d = os.path.join(path, ".zelmor_cache")
    return sorted(n for n in os.listdir(d) if ".tmp" in n or n.endswith(".lock")) if os.path.isdir(d) else []


def test_load_lets_other_threads_run_and_ctrl_c_stops_the_build(engine, model, tmp_path):
    big = Model(tmp_path / "big", hidden=256, inter=256, experts=16, top_k=2, layers=8)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        e = zelmor.ZelmorEngine()
        start = time.monotonic()
        e.load(big.path, group_size=32)
        took = time.monotonic() - start
    finally:
        stop.set()
        t.join()
    during = [x for x in ticks if start <= x <= start + took]
    assert len(during) >= min(10, took / 0.05), (len(during), took)

    # Ctrl-C shortly into a fresh build: KeyboardInterrupt, nothing left behind,
    # the engine keeps the model it had.
    again = Model(tmp_path / "again", hidden=256, inter=256, experts=16, top_k=2, layers=32)
    cache = os.path.join(again.path, ".zelmor_cache")

    def interrupt_once_building():  # as soon as a cache temporary exists
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.isdir(cache) and any(".tmp" in n for n in os.listdir(cache)):
                break
            time.sleep(0.001)
        _thread.interrupt_main()

    # A shell's background job starts with SIGINT ignored; Ctrl-C needs Python's handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt_once_building)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                engine.load(again.path, group_size=32)
            finally:
                interrupter.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert cache_dir_leftovers(again.path) == []
    assert engine.num_moe_layers() == 2 and engine.hidden_size() == 128
    assert len(engine.moe_forward(0, bytes(256), [1], [1.0])) == 512
    engine.load(again.path, group_size=32)  # and a later load builds normally
    assert engine.hidden_size() == 256


@pytest.mark.parametrize("source", ["safetensors", "gguf"])
def test_two_processes_loading_at_once_build_the_cache_once(tmp_path, source):
    from test_gguf_experts import make_model, write_experts
    from test_gguf_integrity import Q8

    model = make_model(tmp_path / "m")
    gguf = write_experts(model, Q8, True)[0] if source == "gguf" else None
    code = ("import struct, sys, zelmor\n"
            "e = zelmor.ZelmorEngine(num_threads=1)\n"
            f"e.load({model.path!r}, group_size=32, gguf_path={gguf!r}, build_marlin=False)\n"
            "act = b''.join(struct.pack('<f', ((i * 37) % 11 - 5) / 8)[2:] for i in range(256))  # bf16\n"
            "sys.stdout.buffer.write(e.moe_forward(0, act, [0, 1], [0.5, 0.5]))\n")
    env = dict(os.environ, ZELMOR_LOG="info", ZELMOR_LOG_STYLE="never")
    procs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(2)]
    outs = [p.communicate(timeout=600) for p in procs]
    errs = [e.decode(errors="replace") for _, e in outs]
    assert all(p.returncode == 0 for p in procs), errs
    assert sum(e.count("cache after build") for e in errs) == 1, errs  # the other one loaded it
    assert outs[0][0] == outs[1][0] and len(outs[0][0]) == 1024 and any(outs[0][0])
    assert cache_dir_leftovers(model.path) == []
