"""Host-call cost of the engine's per-token entries on a tiny model, where the
arithmetic is negligible: forward_moe_direct, forward_moe_routed, moe_forward
and submit_forward + sync_forward, at 1 and 2 pool threads (one process each,
since the pool is configured once per process). The realistic-shape layer
throughput is measured by bench_engine (C++)."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(threads: int) -> None:
    import numpy as np

    sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
    from safetensors_files import moe_tensors, tiny_config, write_model_dir

    import zelmor

    with tempfile.TemporaryDirectory() as d:
        cfg = tiny_config(hidden=64, inter=32, experts=8, top_k=2, layers=1)
        write_model_dir(d, cfg, moe_tensors(cfg))
        e = zelmor.ZelmorEngine(num_threads=threads)
        e.load(d, group_size=32)
        act = np.zeros(64, np.uint16)
        ids = np.array([1, 5], np.int32)
        w = np.array([0.5, 0.5], np.float32)
        out = np.zeros(64, np.uint16)
        e.set_routing_config("sigmoid", True, 2, 8, 64, 1)
        e.set_routing_weights(0, bytes(8 * 64 * 2))
        a, i, ww, o = act.ctypes.data, ids.ctypes.data, w.ctypes.data, out.ctypes.data
        ab, ib, wb = act.tobytes(), ids.tobytes(), w.tobytes()

        def direct():
            e.forward_moe_direct(0, a, i, ww, o, 1, 2)

        def routed():
            e.forward_moe_routed(0, a, o)

        def listed():
            e.moe_forward(0, ab, [1, 5], [0.5, 0.5])

        def worker():
            e.submit_forward(0, ab, ib, wb, 1)
            e.sync_forward()

        for name, fn in (("forward_moe_direct", direct), ("forward_moe_routed", routed), ("moe_forward", listed),
                         ("submit+sync", worker)):
            for _ in range(200):
                fn()
            best = float("inf")
            for _ in range(5):
                n = 2000
                t0 = time.perf_counter()
                for _ in range(n):
                    fn()
                best = min(best, (time.perf_counter() - t0) / n)
            print(f"{name:22s} threads={threads}  {best * 1e6:8.2f} us/call (tiny model, H=64, top-2)")


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--threads":
        measure(int(sys.argv[2]))
        return 0
    for threads in (1, 2):
        rc = subprocess.call([sys.executable, os.path.abspath(__file__), "--threads", str(threads)])
        if rc:
            return rc
    return 0


if __name__ == "__main__":
    sys.exit(main())
