"""Models where users keep them: the Hugging Face cache layout (snapshots whose
files are symlinks into blobs/), repo ids resolved offline, files that must be
regular, and every check that can fail running before any cache is built."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest
from host_models import write_tiny_model

from zelmor_host.checkpoint import Checkpoint
from zelmor_host.model_config import UnsupportedModel
from zelmor_host.model_dir import check_model_files, resolve_model

REPO = "acme/tiny-moe"
REV = "0123456789abcdef0123456789abcdef01234567"


def hub_layout(src, hub):
    """`src` copied into `hub` as huggingface_hub stores a download: blobs
    named by hash, a snapshot of relative symlinks, refs/main."""
    repo = hub / ("models--" + REPO.replace("/", "--"))
    snap = repo / "snapshots" / REV
    (repo / "blobs").mkdir(parents=True)
    snap.mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(REV)
    for name in sorted(os.listdir(src)):
        if name.startswith("."):
            continue
        data = (src / name).read_bytes()
        digest = hashlib.sha256(data).hexdigest()
        (repo / "blobs" / digest).write_bytes(data)
        os.symlink(os.path.join("..", "..", "blobs", digest), snap / name)
    return snap


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    src = tmp_path_factory.mktemp("tiny")
    write_tiny_model(str(src), "qwen3_moe", num_hidden_layers=2)
    return src


@pytest.fixture()
def hub(tmp_path, tiny):
    hub = tmp_path / "hub"
    return hub, hub_layout(tiny, hub)


def cli(*args, hub_dir, stdin=None):
    env = {**os.environ, "HF_HUB_CACHE": str(hub_dir), "HF_HUB_OFFLINE": "1"}
    return subprocess.run([sys.executable, "-m", "zelmor_host.cli", *args], capture_output=True, text=True,
                          env=env, input=stdin, timeout=300)


def test_snapshot_with_symlinked_shards_loads_by_path_and_repo_id(hub):
    hub_dir, snap = hub
    ck = Checkpoint(str(snap))  # shards resolve into blobs/, outside the snapshot folder
    name = next(iter(ck.weight_map))
    assert ck.f32(name).size > 0
    check_model_files(str(snap))
    out = cli("-m", REPO, "-p", "the quick brown fox", "-n", "3", "-t", "2", "--max-seq", "64", hub_dir=hub_dir)
    assert out.returncode == 0, out.stderr
    assert "generated:" in out.stderr.splitlines()[-1]
    assert os.path.isdir(snap / ".zelmor_cache")


def test_repo_id_not_in_cache_is_one_clear_line(tmp_path):
    out = cli("-m", "acme/absent", "-p", "x", hub_dir=tmp_path)
    assert out.returncode == 2, out.stderr
    assert out.stderr.strip().splitlines() == [
        f"zelmor-generate: error: acme/absent: not a model directory and not in the local Hugging Face cache "
        f"({tmp_path}); download it first, e.g. `hf download acme/absent`"]


@pytest.mark.parametrize("shard", ["../outside.safetensors", "/etc/passwd", "sub/../../x.safetensors"])
def test_index_naming_a_shard_outside_the_folder_is_refused(tmp_path, tiny, shard):
    model = tmp_path / "m"
    shutil.copytree(tiny, model)
    index = json.loads((model / "model.safetensors.index.json").read_text())
    index["weight_map"] = {k: shard for k in index["weight_map"]}
    (model / "model.safetensors.index.json").write_text(json.dumps(index))
    with pytest.raises(UnsupportedModel, match="index names a shard outside the model directory"):
        check_model_files(str(model))


@pytest.mark.parametrize("index", [{}, {"weight_map": []}, {"weight_map": {"a": 3}}],
                         ids=["no_weight_map", "list", "not_a_name"])
def test_index_without_a_weight_map(tmp_path, tiny, index):
    model = tmp_path / "m"
    shutil.copytree(tiny, model)
    (model / "model.safetensors.index.json").write_text(json.dumps(index))
    with pytest.raises(UnsupportedModel, match="no weight_map"):
        check_model_files(str(model))


@pytest.mark.parametrize("name", ["config.json", "model.safetensors", "model.safetensors.index.json"])
def test_fifo_in_place_of_a_model_file(tmp_path, tiny, name):
    model = tmp_path / "m"
    shutil.copytree(tiny, model)
    (model / name).unlink()
    os.mkfifo(model / name)
    out = cli("-m", str(model), "-p", "x", hub_dir=tmp_path)  # would hang if the FIFO were opened
    assert out.returncode == 2 and out.stderr.strip() == f"zelmor-generate: error: {model / name}: not a regular file"


def test_resolve_model_refuses_what_is_neither(tmp_path):
    (tmp_path / "file").write_text("x")
    for ref in (str(tmp_path / "file"), str(tmp_path / "absent"), "not a repo"):
        with pytest.raises(UnsupportedModel, match="not a model directory"):
            resolve_model(ref)


@pytest.mark.parametrize("args,stdin,message", [
    (["--chat"], "hi\n", "chat template failed: division by zero"),
    (["-p", "x", "--max-seq", "100000000"], None, "exceeds the model's max_position_embeddings"),
], ids=["template", "max_seq"])
def test_checks_fail_before_any_cache_is_built(tmp_path, tiny, args, stdin, message):
    model = tmp_path / "m"
    shutil.copytree(tiny, model)
    cfg = json.loads((model / "tokenizer_config.json").read_text())
    cfg["chat_template"] = "{{ 1/0 }}"
    (model / "tokenizer_config.json").write_text(json.dumps(cfg))
    out = cli("-m", str(model), *args, hub_dir=tmp_path, stdin=stdin)
    assert out.returncode == 2 and message in out.stderr and len(out.stderr.strip().splitlines()) == 1, out.stderr
    assert not os.path.exists(model / ".zelmor_cache")


@pytest.mark.parametrize("ref", ["../../../outside", "../../../outside/", "/abs/outside"])
def test_revision_outside_the_snapshots_folder_is_refused(hub, monkeypatch, tmp_path, tiny, ref):
    hub_dir, snap = hub
    outside = tmp_path / "outside"
    shutil.copytree(tiny, outside)  # a model that would run, were it reached
    repo = hub_dir / ("models--" + REPO.replace("/", "--"))
    (repo / "refs" / "main").write_text(str(outside) if ref.startswith("/") else ref)
    monkeypatch.setattr("zelmor_host.model_dir.hub_cache_dir", lambda: str(hub_dir))
    with pytest.raises(UnsupportedModel) as e:
        resolve_model(REPO)
    assert "outside its snapshots folder" in str(e.value) or "not in the local Hugging Face cache" in str(e.value)
    (repo / "refs" / "main").write_text(REV)
    assert os.path.realpath(resolve_model(REPO)) == os.path.realpath(snap)
