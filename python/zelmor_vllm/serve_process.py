"""A `vllm serve` child process on a loopback port, as the serve tests and
the serve benchmark start, await and stop it (no vLLM import here)."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import time


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(proc: subprocess.Popen, client, timeout_s: float) -> None:
    """Returns once the server lists its models; raises RuntimeError when it
    exits first or is not ready within timeout_s."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"vllm serve exited with {proc.returncode}")
        try:
            client.models.list()
            return
        except Exception:  # noqa: BLE001  (not listening yet)
            time.sleep(2)
    raise RuntimeError(f"vllm serve not ready after {timeout_s:.0f} s")


def stop_server(proc: subprocess.Popen) -> None:
    """SIGINT (vLLM's clean shutdown), then SIGKILL to the whole process group
    (the server's engine processes) if it does not exit within a minute.
    The process must have been started with start_new_session=True."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
