"""Where a model lives and how its files are opened: a directory, or a repo id
found offline in the local Hugging Face cache (a `snapshots/<rev>/` folder whose
files are symlinks into `blobs/`). Every file the host reads must be a regular
file (after following symlinks): a FIFO or a directory in its place is a
one-line error, never a hang."""

from __future__ import annotations

import json
import os
import re
import stat
from typing import IO, Any

from .model_config import UnsupportedModel

# Files of a model directory the host may read, besides the weight shards.
MODEL_FILES = ("config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
               "chat_template.jinja", "model.safetensors.index.json")

_REPO_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*(/[A-Za-z0-9][A-Za-z0-9._-]*)?$")


def open_regular(path: str, mode: str = "r") -> IO[Any]:
    """`open(path, mode)` for reading, refusing anything but a regular file
    (a FIFO is opened non-blocking, so looking at it cannot hang)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise UnsupportedModel(f"missing file: {path}") from None
    except OSError as e:
        raise UnsupportedModel(f"cannot open {path}: {e.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise UnsupportedModel(f"{path}: not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, mode, encoding=None if "b" in mode else "utf-8")
    except BaseException:
        os.close(fd)
        raise


def read_text(path: str) -> str:
    try:
        with open_regular(path) as f:
            text: str = f.read()
            return text
    except (OSError, UnicodeDecodeError) as e:
        raise UnsupportedModel(f"cannot read {path}: {e}") from None


def read_json(path: str, missing_ok: bool = True) -> dict[str, Any]:
    """The JSON object in `path`; {} when the file is absent and `missing_ok`."""
    if missing_ok and not os.path.lexists(path):
        return {}
    try:
        value = json.loads(read_text(path))
    except ValueError as e:
        raise UnsupportedModel(f"cannot read {path}: {e}") from None
    if not isinstance(value, dict):
        raise UnsupportedModel(f"{path}: not a JSON object")
    return value


def check_regular(path: str) -> None:
    """Refuses a non-regular file at `path`; an absent path is fine."""
    if not os.path.lexists(path):
        return
    try:
        st = os.stat(path)
    except OSError as e:
        raise UnsupportedModel(f"cannot open {path}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise UnsupportedModel(f"{path}: not a regular file")


def shard_path(model_dir: str, name: object) -> str:
    """The path of a shard the index names. The name must stay inside the
    folder as written (no absolute path, no `..`); where a symlink then leads
    (the Hugging Face cache's blobs) is the index's own file."""
    if not isinstance(name, str) or not name or os.path.isabs(name) or ".." in re.split(r"[\\/]", name) \
            or "\0" in name:
        raise UnsupportedModel(f"index names a shard outside the model directory: {name!r}")
    return os.path.join(model_dir, name)


def weight_map(model_dir: str) -> dict[str, str] | None:
    """{tensor name: shard name} of model.safetensors.index.json, checked; None without an index."""
    index = os.path.join(model_dir, "model.safetensors.index.json")
    if not os.path.lexists(index):
        return None
    wm = read_json(index, missing_ok=False).get("weight_map")
    if not isinstance(wm, dict) or not wm or not all(isinstance(k, str) and isinstance(v, str) for k, v in wm.items()):
        raise UnsupportedModel(f"{index}: no weight_map of tensor names to shard files")
    return wm


def check_model_files(model_dir: str) -> None:
    """Every file of the directory the host or the engine will read is a regular
    file, and every shard the index names is in the folder."""
    for name in MODEL_FILES:
        check_regular(os.path.join(model_dir, name))
    wm = weight_map(model_dir)
    shards = sorted(set(wm.values())) if wm is not None else sorted(
        n for n in os.listdir(model_dir) if n.endswith(".safetensors"))
    for shard in shards:
        path = shard_path(model_dir, shard)
        if not os.path.lexists(path):
            raise UnsupportedModel(f"missing shard: {path}")
        check_regular(path)


def hub_cache_dir() -> str:
    """The Hugging Face hub cache the local lookup reads (HF_HUB_CACHE, else HF_HOME/hub)."""
    try:
        from huggingface_hub import constants  # noqa: PLC0415

        return constants.HF_HUB_CACHE
    except ImportError:
        home = os.environ.get("HF_HOME") or os.path.join(os.path.expanduser("~"), ".cache", "huggingface")
        return os.environ.get("HF_HUB_CACHE") or os.path.join(home, "hub")


def resolve_model(ref: str | os.PathLike[str]) -> str:
    """A model directory for `ref`: the directory itself, or the snapshot of a
    repo id in the local Hugging Face cache (never downloaded)."""
    ref = os.fspath(ref)
    if os.path.isdir(ref):
        return ref
    if os.path.lexists(ref) or not _REPO_ID.match(ref) or "/" not in ref:
        raise UnsupportedModel(f"not a model directory: {ref}")
    try:
        from huggingface_hub import snapshot_download  # noqa: PLC0415
    except ImportError:
        raise UnsupportedModel(f"not a model directory: {ref} (huggingface_hub is not installed to look up repo "
                               "ids)") from None
    hub = hub_cache_dir()
    try:
        path = snapshot_download(repo_id=ref, local_files_only=True, cache_dir=hub)
    except Exception:  # noqa: BLE001  (not cached, or an id the hub library refuses)
        path = None
    if not path or not os.path.isdir(path):
        raise UnsupportedModel(f"{ref}: not a model directory and not in the local Hugging Face cache "
                               f"({hub}); download it first, e.g. `hf download {ref}`")
    # refs/main names the revision as text: it must lead to a folder of this
    # repo's own snapshots, never to a folder elsewhere ("../../../dir").
    snapshots = os.path.realpath(os.path.join(hub, "models--" + ref.replace("/", "--"), "snapshots"))
    if os.path.dirname(os.path.realpath(path)) != snapshots:
        raise UnsupportedModel(f"{ref}: the local Hugging Face cache names a revision outside its snapshots "
                               f"folder ({path}); refusing to run it")
    return path
