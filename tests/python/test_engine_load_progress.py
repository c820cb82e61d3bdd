"""load() as a CPU-only host and a progress bar use it: build_marlin=False
leaves the GPU cache alone, progress hears every layer of the cache build,
and an exception from the progress callback stops the load and is raised;
the same for a GGUF load and the host model built from one."""
import os

import numpy as np
import pytest

import zelmor
from engine_models import Model


@pytest.fixture()
def model(tmp_path):
    return Model(tmp_path / "m", hidden=128, inter=64, experts=4, top_k=2, layers=3)


def test_cpu_only_load_reports_progress_and_builds_no_marlin_cache(model):
    seen = []
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32, build_marlin=False, progress=lambda *a: seen.append(a))
    assert seen == [("building CPU cache", i, 3) for i in (1, 2, 3)]
    assert not e.is_marlin_format() and e.has_unified()
    names = os.listdir(os.path.join(model.path, ".zelmor_cache"))
    assert any(n.startswith("experts_cpu_") for n in names)
    assert not any(n.startswith("experts_marlin") for n in names)
    seen.clear()
    e.load(model.path, group_size=32, build_marlin=False, progress=lambda *a: seen.append(a))
    assert seen == []  # mapped, nothing built


def test_default_load_builds_both_caches_with_progress(model):
    seen = []
    zelmor.ZelmorEngine().load(model.path, group_size=32, progress=lambda *a: seen.append(a))
    assert [w for w, _, _ in seen] == ["building GPU (Marlin) cache"] * 3 + ["building CPU cache"] * 3


def test_progress_callback_error_stops_the_load(model):
    class Stop(Exception):
        pass

    def boom(what, done, total):
        raise Stop(f"{what} {done}/{total}")

    e = zelmor.ZelmorEngine()
    with pytest.raises(Stop, match="building CPU cache 1/3"):
        e.load(model.path, group_size=32, build_marlin=False, progress=boom)
    with pytest.raises(RuntimeError, match="Model not loaded"):
        e.hidden_size()
    e.load(model.path, group_size=32, build_marlin=False)  # the stopped build left nothing in the way
    assert e.num_moe_layers() == 3


def test_cpu_only_gguf_load_reports_progress_and_builds_no_marlin_cache(model):
    from gguf import GGMLQuantizationType as QT
    from gguf_files import moe_expert_tensors, write_gguf

    gguf_path = str(write_gguf(os.path.join(model.path, "experts.gguf"),
                               moe_expert_tensors(model.config, model.tensors, dict.fromkeys(("gate", "up", "down"),
                                                                                            QT.Q8_0), True)))
    seen = []
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32, gguf_path=gguf_path, build_marlin=False, progress=lambda *a: seen.append(a))
    assert seen == [("building CPU cache", i, 3) for i in (1, 2, 3)]
    assert not e.is_marlin_format() and e.has_unified() and e.num_moe_layers() == 3
    names = os.listdir(os.path.join(model.path, ".zelmor_cache"))
    assert any(n.startswith("experts_gguf_") for n in names)
    assert not any(n.startswith("experts_marlin") for n in names)
    seen.clear()
    e.load(model.path, group_size=32, gguf_path=gguf_path, build_marlin=False, progress=lambda *a: seen.append(a))
    assert seen == []


def test_host_model_from_gguf_builds_no_marlin_cache_and_runs_at_the_block_size(tmp_path):
    import dataclasses

    from gguf import GGMLQuantizationType as QT
    from gguf_files import moe_expert_tensors, write_gguf
    from host_models import write_tiny_model
    from safetensors.numpy import load_file
    from zelmor_host.decode_weights import choose_group_size
    from zelmor_host.model import Model as HostModel

    path = str(tmp_path / "m")
    write_tiny_model(path, "qwen3_moe", hidden_size=128, moe_intermediate_size=64, head_dim=32)
    cfg = {"n_routed_experts": 8, "num_hidden_layers": 4}
    gguf_path = str(write_gguf(os.path.join(path, "experts.gguf"),
                               moe_expert_tensors(cfg, load_file(os.path.join(path, "model.safetensors")),
                                                  dict.fromkeys(("gate", "up", "down"), QT.Q8_0), True)))
    seen = []
    m = HostModel.from_pretrained(path, bits=8, gguf_path=gguf_path, progress=lambda *a: seen.append(a), max_seq=32)
    assert [w for w, _, _ in seen].count("building CPU cache") == 4
    assert not any(w.startswith("building GPU") for w, _, _ in seen)
    cached = [n for _, _, files in os.walk(path) for n in files]
    assert any(n.startswith("experts_gguf_") for n in cached)
    assert not any(n.startswith("experts_marlin") for n in cached)
    assert np.isfinite(m.logits_for([1, 2, 3])).all()
    # The whole model follows the GGUF's 32-blocks, where its widths alone would allow 64.
    assert m.engine.group_size() == m.weights.group_size == 32
    assert choose_group_size(dataclasses.replace(m.config, expert_block=0)) == 64
