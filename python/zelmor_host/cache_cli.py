"""`zelmor-cache`: shows and removes the expert caches that loading a model
builds, with their sizes.

Caches live in <model_dir>/.zelmor_cache, or, when a cache root is chosen
(ZELMOR_CACHE_DIR, load(cache_dir=...), --cache-dir here) or the model
directory is not writable, in <root>/<key of config hash and model path>-<model dir name>/ under
that root or the user's cache root ($XDG_CACHE_HOME/zelmor, default
~/.cache/zelmor). Without MODEL_DIR, `list` also looks into the models of the
local Hugging Face cache. Only cache files (experts_*.bin, decode_weights_*.bin and their
.tmp/.lock companions) are ever removed, by unlinking them (never by emptying
them in place, so a model that has them loaded keeps running), and never while
a build holds the lock; `remove --all` asks first (or takes --yes)."""

from __future__ import annotations

import argparse
import fcntl
import os
import re
import sys
from collections.abc import Sequence

from .cli_errors import UsageError, run

CACHE_FILE = re.compile(r"^(experts_(cpu|marlin|gguf)|decode_weights)_[0-9a-z_]+\.bin(\.sum|\.tmp(\.[0-9]+)?|\.lock)?$")
FOLDER = re.compile(r"^[0-9a-f]{16}-.+$")


# The cache folder, key and XDG rules are the loader's: the module's, not copies.
def config_hash(data: bytes) -> int:
    """64-bit FNV-1a over the raw bytes of config.json (the key of every cache)."""
    import zelmor  # noqa: PLC0415

    return zelmor.config_hash(data)


def user_cache_root() -> str:
    import zelmor  # noqa: PLC0415

    root = zelmor.user_cache_root()
    return root if root is not None else os.path.join(os.path.expanduser("~"), ".cache", "zelmor")


def cache_roots(explicit: str | None = None) -> list[str]:
    roots = [explicit] if explicit else []
    if os.environ.get("ZELMOR_CACHE_DIR"):
        roots.append(os.environ["ZELMOR_CACHE_DIR"])
    roots.append(user_cache_root())
    seen = []
    for r in roots:
        r = os.path.abspath(r)
        if r not in seen:
            seen.append(r)
    return seen


def fallback_cache_folder(model_dir: str) -> str | None:
    """The folder in the user's cache root that a load of `model_dir` uses
    because the model directory is read-only; None when the caches go to the
    model directory or to a chosen root."""
    if os.environ.get("ZELMOR_CACHE_DIR"):
        return None
    import zelmor  # noqa: PLC0415

    try:
        folder = zelmor.model_cache_folder(model_dir)
    except (ValueError, RuntimeError):
        return None
    in_model = os.path.join(model_dir, ".zelmor_cache")
    return None if os.path.normpath(folder) == os.path.normpath(in_model) else folder


def hub_model_folders() -> list[tuple[str, str]]:
    """.zelmor_cache folders inside the snapshots of the local Hugging Face cache."""
    from .model_dir import hub_cache_dir  # noqa: PLC0415

    hub = hub_cache_dir()
    found: list[tuple[str, str]] = []
    try:
        repos = sorted(n for n in os.listdir(hub) if n.startswith("models--"))
    except OSError:
        return found
    for repo in repos:
        snaps = os.path.join(hub, repo, "snapshots")
        try:
            revs = sorted(os.listdir(snaps))
        except OSError:
            continue
        for rev in revs:
            folder = os.path.join(snaps, rev, ".zelmor_cache")
            if cache_files(folder):
                found.append((folder, repo[len("models--"):].replace("--", "/")))
    return found


def folder_name(model_dir: str, digest: int) -> str:
    """The folder under a cache root: a key of the config hash and the model's
    absolute path (so two checkpoints never share one), then its name."""
    import zelmor  # noqa: PLC0415

    return zelmor.cache_folder_name(model_dir, digest)


def cache_files(folder: str) -> list[str]:
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    return [os.path.join(folder, n) for n in names if CACHE_FILE.match(n)]


def folder_bytes(folder: str) -> int:
    return sum(os.path.getsize(f) for f in cache_files(folder) if os.path.isfile(f))


def human(n: float) -> str:
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= size:
            return f"{n / size:.2f} {unit}"
    return f"{n} B"


def model_folders(model_dir: str, roots: list[str]) -> list[tuple[str, str]]:
    """(folder, note) for every cache folder of this model: the in-model one and,
    under each root, the current config's folder and older ones of the same name."""
    config = os.path.join(model_dir, "config.json")
    try:
        with open(config, "rb") as f:
            current = folder_name(model_dir, config_hash(f.read()))
    except OSError as e:
        raise UsageError(f"{model_dir}: cannot read config.json ({e.strerror})") from None
    suffix = current[16:]
    found = [(os.path.join(model_dir, ".zelmor_cache"), "in the model directory")]
    for root in roots:
        try:
            names = sorted(os.listdir(root))
        except OSError:
            continue
        for n in names:
            if FOLDER.match(n) and n[16:] == suffix:
                found.append((os.path.join(root, n), "current" if n == current else "another config.json of this name"))
    return [(f, note) for f, note in found if cache_files(f)]


def all_folders(roots: list[str]) -> list[tuple[str, str]]:
    found = []
    for root in roots:
        try:
            names = sorted(os.listdir(root))
        except OSError:
            continue
        found += [(os.path.join(root, n), "") for n in names if FOLDER.match(n) and cache_files(os.path.join(root, n))]
        # model directories kept under a root (the demo's synthetic model) hold their own caches
        found += [(os.path.join(root, n, ".zelmor_cache"), "in the model directory") for n in names
                  if not FOLDER.match(n) and cache_files(os.path.join(root, n, ".zelmor_cache"))]
    return found


def live_lock(folder: str) -> str | None:
    """The pid written in the lock file of a build in progress in this folder
    ("?" when unreadable), or None. A builder holds an advisory lock on its
    lock file for the whole build, so that lock decides, not the pid."""
    for f in cache_files(folder):
        if not f.endswith(".lock"):
            continue
        try:
            fd = os.open(f, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                text = os.read(fd, 32).decode(errors="replace").strip()
                return text or "?"
        finally:
            os.close(fd)
    return None


def shard_bytes(model_dir: str) -> int:
    total = 0
    for n in os.listdir(model_dir):
        if n.endswith(".safetensors") or n.endswith(".gguf"):
            total += os.path.getsize(os.path.join(model_dir, n))
    return total


def main(argv: Sequence[str] | None = None) -> int:
    from .cli import Parser  # noqa: PLC0415

    parser = Parser(prog="zelmor-cache", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("list", "remove"))
    parser.add_argument("model_dir", nargs="?", metavar="MODEL_DIR",
                        help="only this model's caches (remove needs it, or --all)")
    parser.add_argument("--cache-dir", help="a cache root passed to load(cache_dir=...) as well")
    parser.add_argument("--all", action="store_true",
                        help="remove: every cache folder under the cache roots and in the Hugging Face cache")
    parser.add_argument("-y", "--yes", action="store_true", help="remove --all without asking")
    args = parser.parse_args(argv)
    if args.model_dir is not None:
        from .model_dir import resolve_model  # noqa: PLC0415

        try:
            args.model_dir = resolve_model(args.model_dir)
        except ValueError as e:
            raise UsageError(str(e)) from None
    if args.command == "remove" and args.model_dir is None and not args.all:
        parser.error("remove needs MODEL_DIR or --all")

    roots = cache_roots(args.cache_dir)
    if args.model_dir:
        folders = model_folders(args.model_dir, roots)
        looked = [os.path.join(args.model_dir, ".zelmor_cache")] + roots
    else:
        from .model_dir import hub_cache_dir  # noqa: PLC0415

        folders = all_folders(roots) + hub_model_folders()
        looked = roots + [hub_cache_dir()]

    if args.command == "list":
        if not folders:
            print("no caches found (looked in: " + ", ".join(looked) + ")")
            return 0
        total = 0
        for folder, note in folders:
            size = folder_bytes(folder)
            total += size
            print(f"{human(size):>12}  {folder}" + (f"  ({note})" if note else ""))
            for f in cache_files(folder):
                print(f"{human(os.path.getsize(f)):>12}    {os.path.basename(f)}")
        line = f"{human(total):>12}  total"
        if args.model_dir:
            shards = shard_bytes(args.model_dir)
            if shards:
                line += f", {100 * total / shards:.0f}% of the model's {human(shards)} of weight files"
        print(line)
        return 0

    if args.model_dir is None and folders and not args.yes:
        total = sum(folder_bytes(f) for f, _ in folders)
        if not sys.stdin.isatty():
            raise UsageError(f"remove --all would delete {len(folders)} cache folders ({human(total)}): "
                             "pass --yes to confirm")
        for folder, _ in folders:
            print(f"{human(folder_bytes(folder)):>12}  {folder}")
        answer = input(f"remove these {len(folders)} cache folders ({human(total)})? [y/N] ").strip().lower()
        if answer not in ("y", "yes"):
            print("nothing removed")
            return 0
    removed = 0
    for folder, _ in folders:
        pid = live_lock(folder)
        if pid is not None:
            print(f"skipped {folder}: a cache build (pid {pid}) holds its lock", file=sys.stderr)
            continue
        for f in cache_files(folder):
            removed += os.path.getsize(f)
            os.remove(f)
        try:
            os.rmdir(folder)  # only when nothing else is in it
        except OSError:
            pass
        print(f"removed {folder}")
    print(f"freed {human(removed)}")
    return 0


def cli(argv: Sequence[str] | None = None) -> int:
    """The `zelmor-cache` entry point."""
    return run("zelmor-cache", main, argv)


if __name__ == "__main__":
    sys.exit(cli())
