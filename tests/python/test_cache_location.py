"""Where load() puts the expert caches (the cache_dir keyword, ZELMOR_CACHE_DIR)
and the zelmor-cache command that lists and removes them."""
import fcntl
import os
import subprocess
import sys

import pytest

import zelmor
from engine_models import Model
from zelmor_host import cache_cli

REPO = os.path.join(os.path.dirname(__file__), "..", "..")


def folder_of(model):
    with open(os.path.join(model.path, "config.json"), "rb") as f:
        return cache_cli.folder_name(model.path, cache_cli.config_hash(f.read()))


def cache_names(d):
    return sorted(n for n in os.listdir(d) if n.startswith("experts_") and not n.endswith(".sum"))


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return Model(tmp_path_factory.mktemp("models") / "tiny-moe", hidden=128, inter=64, experts=4, top_k=2, layers=1)


def test_cache_dir_keyword_puts_caches_in_a_folder_per_model(model, tmp_path):
    root = tmp_path / "caches"
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32, cache_dir=str(root))
    assert sorted(os.listdir(root)) == [folder_of(model)]
    assert folder_of(model).endswith("-tiny-moe") and len(folder_of(model)) == 16 + 1 + len("tiny-moe")
    assert cache_names(root / folder_of(model)) == ["experts_cpu_int4_g32.bin", "experts_marlin_g32.bin"]
    assert not os.path.exists(os.path.join(model.path, ".zelmor_cache"))


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True,
                          check=True)


def test_environment_root_and_keyword_precedence(model, tmp_path):
    env_root, kw_root = tmp_path / "env", tmp_path / "kw"
    code = ("import zelmor, sys\ne = zelmor.ZelmorEngine()\n"
            f"e.load({model.path!r}, group_size=32, cache_dir=(sys.argv[1:] or [None])[0])\n")
    run_python(code, ZELMOR_CACHE_DIR=str(env_root))
    assert os.listdir(env_root) == [folder_of(model)]
    subprocess.run([sys.executable, "-c", code, str(kw_root)], env={**os.environ, "ZELMOR_CACHE_DIR": str(env_root)},
                   check=True, capture_output=True)
    assert os.listdir(kw_root) == [folder_of(model)]
    assert not os.path.exists(os.path.join(model.path, ".zelmor_cache"))


def cache_cmd(*args, **env):
    return subprocess.run([sys.executable, "-m", "zelmor_host.cache_cli", *args],
                          env={**os.environ, "ZELMOR_CACHE_DIR": "", **env}, capture_output=True, text=True)


def test_cache_command_lists_and_removes(model, tmp_path):
    root = tmp_path / "caches"
    zelmor.ZelmorEngine().load(model.path, group_size=32, cache_dir=str(root))
    zelmor.ZelmorEngine().load(model.path, group_size=32)  # and the in-model caches
    home = {"XDG_CACHE_HOME": str(tmp_path / "xdg")}

    listed = cache_cmd("list", model.path, "--cache-dir", str(root), **home)
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.splitlines()
    assert any(line.endswith(".zelmor_cache  (in the model directory)") for line in lines)
    assert any(line.endswith(f"{folder_of(model)}  (current)") for line in lines)
    assert sum(line.endswith(" experts_marlin_g32.bin") for line in lines) == 2
    assert "of the model's" in lines[-1] and "total" in lines[-1]

    everything = cache_cmd("list", **home, ZELMOR_CACHE_DIR=str(root))
    assert folder_of(model) in everything.stdout and ".zelmor_cache" not in everything.stdout

    # Something that is not a cache stays, and keeps its folder.
    keep = os.path.join(model.path, ".zelmor_cache", "notes.txt")
    with open(keep, "w") as f:
        f.write("mine")
    removed = cache_cmd("remove", model.path, "--cache-dir", str(root), **home)
    assert removed.returncode == 0, removed.stderr
    assert not os.path.exists(root / folder_of(model))
    assert os.listdir(os.path.join(model.path, ".zelmor_cache")) == ["notes.txt"]
    assert "no caches found" in cache_cmd("list", model.path, "--cache-dir", str(root), **home).stdout


def test_cache_command_keeps_folders_a_build_is_using(model, tmp_path):
    root = tmp_path / "caches"
    folder = root / folder_of(model)
    folder.mkdir(parents=True)
    (folder / "experts_marlin_g32.bin.tmp").write_bytes(b"partial")
    lock = folder / "experts_marlin_g32.bin.lock"
    lock.write_text(str(os.getpid()))
    # A builder holds an advisory lock on its lock file for the whole build.
    with open(lock) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        out = cache_cmd("remove", model.path, "--cache-dir", str(root), XDG_CACHE_HOME=str(tmp_path / "x"))
    assert out.returncode == 0 and f"pid {os.getpid()}" in out.stderr
    assert sorted(os.listdir(folder)) == ["experts_marlin_g32.bin.lock", "experts_marlin_g32.bin.tmp"]
    # The same files without a holder are a dead build's leftovers.
    out = cache_cmd("remove", model.path, "--cache-dir", str(root), XDG_CACHE_HOME=str(tmp_path / "x"))
    assert out.returncode == 0 and not os.path.exists(folder)


@pytest.mark.parametrize("args, message", [
    (["remove"], "remove needs MODEL_DIR or --all"),
    (["list", "/nonexistent/model"], "not a model directory: /nonexistent/model"),
    (["list", "{empty}"], "cannot read config.json"),
    (["prune"], "invalid choice: 'prune'"),
])
def test_cache_command_errors_are_one_line(args, message, tmp_path):
    args = [a.replace("{empty}", str(tmp_path)) for a in args]
    out = subprocess.run([sys.executable, "-m", "zelmor_host.cache_cli", *args], capture_output=True, text=True)
    assert out.returncode == 2 and message in out.stderr and "Traceback" not in out.stderr


def test_list_without_a_model_looks_into_the_hugging_face_cache_and_remove_all_asks(tmp_path):
    snap = tmp_path / "hub" / "models--acme--tiny" / "snapshots" / ("0" * 40) / ".zelmor_cache"
    snap.mkdir(parents=True)
    (snap / "experts_cpu_int4_g128.bin").write_bytes(b"x" * 10)
    env = dict(HF_HUB_CACHE=str(tmp_path / "hub"), XDG_CACHE_HOME=str(tmp_path / "xdg"), ZELMOR_CACHE_DIR="")
    out = cache_cmd("list", **env)
    assert out.returncode == 0 and str(snap) in out.stdout and "acme/tiny" in out.stdout, out.stdout
    # Not on a terminal and no --yes: nothing goes.
    out = cache_cmd("remove", "--all", **env)
    assert out.returncode == 2 and "pass --yes to confirm" in out.stderr and len(out.stderr.splitlines()) == 1
    assert (snap / "experts_cpu_int4_g128.bin").exists()
    out = cache_cmd("remove", "--all", "--yes", **env)
    assert out.returncode == 0 and not snap.exists(), out.stderr


# Root writes through permission bits, so a folder is made read-only the way
# root honours too: a read-only bind mount in a private mount namespace.
READ_ONLY = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && touch "$1/probe" 2>/dev/null && exit 3; '
             f'exec "{sys.executable}" -c "$2"')


def test_read_only_model_directory_names_the_fallback_folder(capsys, tmp_path):
    from zelmor_host.cli import cache_notice

    model_dir = tmp_path / "store" / "tiny-moe"
    model_dir.mkdir(parents=True)
    (model_dir / "config.json").write_bytes(b'{"model_type": "qwen3_moe"}')
    env = {k: v for k, v in os.environ.items() if k != "ZELMOR_CACHE_DIR"}
    env["XDG_CACHE_HOME"] = str(tmp_path)
    code = f"from zelmor_host.cli import cache_notice; cache_notice('zelmor-generate', {str(model_dir)!r})"
    out = subprocess.run(["unshare", "-rm", "sh", "-c", READ_ONLY, "sh", str(model_dir), code], env=env,
                         capture_output=True, text=True, timeout=60)
    want = os.path.join(str(tmp_path), "zelmor",
                        cache_cli.folder_name(str(model_dir), cache_cli.config_hash(b'{"model_type": "qwen3_moe"}')))
    assert out.returncode == 0 and out.stderr == f"zelmor-generate: {model_dir} is read-only: caches go to {want}\n"
    cache_notice("zelmor-generate", str(model_dir))  # writable here
    assert capsys.readouterr().err == ""


def test_removing_the_caches_of_a_loaded_model_leaves_it_running(model, tmp_path):
    """zelmor-cache remove unlinks: the mapped GPU cache of a loaded engine
    stays readable (a truncation in place would end the process with SIGBUS)."""
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32, cache_dir=str(tmp_path / "caches"))
    before = e.get_expert_w13_packed(0)
    out = cache_cmd("remove", model.path, "--cache-dir", str(tmp_path / "caches"), XDG_CACHE_HOME=str(tmp_path / "x"))
    assert out.returncode == 0, out.stderr
    assert not os.path.exists(tmp_path / "caches" / folder_of(model))
    assert e.get_expert_w13_packed(0) == before


def test_damaged_cache_in_a_read_only_model_directory_is_rebuilt_under_the_user_cache(tmp_path):
    # Root writes through permission bits, so the folder is made read-only the
    # way root honours too: a read-only bind mount in a private mount namespace.
    m = Model(tmp_path / "store" / "tiny-moe", hidden=128, inter=64, experts=4, top_k=2, layers=2)
    zelmor.ZelmorEngine().load(m.path, group_size=32)
    in_model = os.path.join(m.path, ".zelmor_cache")
    marlin = os.path.join(in_model, "experts_marlin_g32.bin")
    os.truncate(marlin, os.path.getsize(marlin) // 2)
    before = {n: open(os.path.join(in_model, n), "rb").read() for n in os.listdir(in_model)}
    code = ("import zelmor; e = zelmor.ZelmorEngine(); e.load(%r, group_size=32); "
            "print('layers', e.num_moe_layers(), e.is_marlin_format())" % str(m.path))
    script = READ_ONLY
    env = {k: v for k, v in os.environ.items() if k != "ZELMOR_CACHE_DIR"}
    env["XDG_CACHE_HOME"] = str(tmp_path / "xdg")
    out = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", str(m.path), code], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["layers", "2", "True"]
    rebuilt = tmp_path / "xdg" / "zelmor" / folder_of(m)
    assert "experts_marlin_g32.bin" in cache_names(rebuilt)
    # The read-only folder is left as it was.
    assert {n: open(os.path.join(in_model, n), "rb").read() for n in os.listdir(in_model)} == before
