"""load() as a CPU-only host and a progress bar use it: build_marlin=False
leaves the GPU cache alone, progress hears every layer of the cache build,
and an exception from the progress callback stops the load and is raised."""
import os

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
