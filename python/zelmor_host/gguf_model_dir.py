"""A GGUF file run alone: where it is (a path, the first part of a split
model, or `org/repo:QUANT` found offline in the local Hugging Face cache),
and the model directory derived from its metadata (config.json,
tokenizer.json, tokenizer_config.json with the chat template,
generation_config.json with the stop ids). The derived folder lives beside
the file (`.zelmor_cache/gguf-<file name>`, else in the user's cache), holds
the engine's caches too, and is rewritten whenever the file changes; its
tensors are read from the GGUF file itself."""

from __future__ import annotations

import hashlib
import json
import os
import re
from dataclasses import dataclass
from typing import Any

from .gguf_checkpoint import GgufCheckpoint
from .gguf_config import hf_config
from .gguf_tokenizer import gguf_tokenizer
from .model_config import UnsupportedModel
from .model_dir import check_regular, hub_cache_dir

_SPLIT = re.compile(r"-(\d{5})-of-(\d{5})\.gguf$", re.IGNORECASE)
_REPO_TAG = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*):([A-Za-z0-9._-]+)$")


def is_gguf_ref(ref: str | os.PathLike[str]) -> bool:
    """A path ending in .gguf, or a repo id with a quantization tag (`org/repo:Q4_K_M`)."""
    ref = os.fspath(ref)
    return ref.lower().endswith(".gguf") or (_REPO_TAG.match(ref) is not None and not os.path.exists(ref))


def _from_hub(repo: str, tag: str) -> str:
    folder: str | None
    try:
        from huggingface_hub import snapshot_download  # noqa: PLC0415

        folder = snapshot_download(repo_id=repo, local_files_only=True)
    except Exception:  # noqa: BLE001  (not cached, no hub library, an id it refuses)
        folder = None
    if not folder or not os.path.isdir(folder):
        raise UnsupportedModel(f"{repo}:{tag}: not in the local Hugging Face cache ({hub_cache_dir()}); download "
                               f"it first, e.g. `hf download {repo} --include '*{tag}*'`")
    found: list[str] = []
    for root, _, files in os.walk(folder):
        for f in files:
            rel = os.path.relpath(os.path.join(root, f), folder)
            if f.lower().endswith(".gguf") and tag.lower() in rel.lower():
                m = _SPLIT.search(f)
                if m is None or int(m.group(1)) == 1:
                    found.append(os.path.join(root, f))
    if not found:
        raise UnsupportedModel(f"{repo}:{tag}: no GGUF file with {tag!r} in its name in {folder}")
    if len(found) > 1:
        names = ", ".join(sorted(os.path.relpath(f, folder) for f in found))
        raise UnsupportedModel(f"{repo}:{tag}: several GGUF files match ({names}); pass one with -m PATH")
    return found[0]


def resolve_gguf(ref: str | os.PathLike[str]) -> str:
    """The GGUF file `ref` names (checked: a regular file, one part)."""
    ref = os.fspath(ref)
    m = _REPO_TAG.match(ref)
    path = _from_hub(m.group(1), m.group(2)) if m is not None and not os.path.exists(ref) else ref
    if not os.path.lexists(path):
        raise UnsupportedModel(f"no such GGUF file: {path}")
    check_regular(path)
    split = _SPLIT.search(os.path.basename(path))
    if split is not None and int(split.group(1)) != 1:
        raise UnsupportedModel(f"{path}: part {int(split.group(1))} of a split GGUF model; pass the first part "
                               f"(-00001-of-{split.group(2)}.gguf)")
    return path


def part_paths(path: str) -> list[str]:
    """Every file of the model: the path, and for a split model's first part the others."""
    split = _SPLIT.search(path)
    if split is None:
        return [path]
    head, count = path[: split.start()], int(split.group(2))
    return [f"{head}-{k:05d}-of-{split.group(2)}{path[split.end() - 5:]}" for k in range(1, count + 1)]


def _derived_dir(path: str) -> str:
    # The path as given, not where a link leads: a Hugging Face snapshot links its files into blobs/.
    real = os.path.abspath(path)
    name = os.path.basename(real)
    root = os.environ.get("ZELMOR_CACHE_DIR")
    if not root:
        beside = os.path.dirname(real)
        if os.access(beside, os.W_OK | os.X_OK):
            return os.path.join(beside, ".zelmor_cache", f"gguf-{name}")
        root = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                            "zelmor")
    key = hashlib.blake2b(real.encode(), digest_size=8).hexdigest()
    return os.path.join(root, "gguf", f"{key}-{name}")


def _write_if_changed(folder: str, name: str, text: str) -> None:
    """Rewrites `name` only when its text changes, so its bytes (the config
    hash that keys the caches) stay put across starts."""
    target = os.path.join(folder, name)
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return
    except (OSError, UnicodeDecodeError):
        pass
    tmp = f"{target}.tmp.{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, target)


@dataclass
class GgufModel:
    path: str  # the GGUF file
    model_dir: str  # the derived folder
    tensors: dict[str, dict[str, Any]]  # {name: {"dims", "type"}}
    config: dict[str, Any]  # the derived config.json

    def checkpoint(self) -> GgufCheckpoint:
        return GgufCheckpoint(self.path, self.tensors, self.config)


def read_gguf(path: str) -> tuple[dict[str, Any], dict[str, dict[str, Any]]]:
    """(metadata, tensors) of a GGUF file, through the module's reader."""
    import zelmor  # noqa: PLC0415

    try:
        info = json.loads(zelmor.gguf_info(path))
    except RuntimeError as e:
        raise UnsupportedModel(str(e)) from None
    return info["metadata"], info["tensors"]


def prepare_gguf_model(ref: str | os.PathLike[str]) -> GgufModel:
    """Resolves `ref`, reads its metadata and writes the derived model directory."""
    path = resolve_gguf(ref)
    metadata, tensors = read_gguf(path)
    config = hf_config(path, metadata, tensors)
    tok, names = gguf_tokenizer(path, metadata)
    # The files' identity goes into config.json, so every cache keyed by it follows the files.
    config["zelmor_gguf_source"] = [{"file": os.path.basename(p), "size": st.st_size, "mtime_ns": st.st_mtime_ns}
                                    for p in part_paths(path) for st in (os.stat(p),)]
    tok_config = dict(names)
    template = metadata.get("tokenizer.chat_template")
    if isinstance(template, str):
        tok_config["chat_template"] = template
    generation = {k: config[k] for k in ("bos_token_id", "eos_token_id") if k in config}
    folder = _derived_dir(path)
    try:
        os.makedirs(folder, exist_ok=True)
        _write_if_changed(folder, "config.json", json.dumps(config, indent=1, sort_keys=True))
        _write_if_changed(folder, "tokenizer.json", tok.to_str())
        _write_if_changed(folder, "tokenizer_config.json", json.dumps(tok_config, indent=1, sort_keys=True))
        _write_if_changed(folder, "generation_config.json", json.dumps(generation, indent=1, sort_keys=True))
    except OSError as e:
        raise UnsupportedModel(f"{path}: cannot write the derived model folder {folder}: {e.strerror or e}") from None
    return GgufModel(path=path, model_dir=folder, tensors=tensors, config=config)
