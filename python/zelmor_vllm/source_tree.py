"""Running the plugin from a source tree, without installing it: vLLM finds
plugins by their entry point, which an install declares in a dist-info
folder; this writes the one pyproject.toml declares into a folder of its own
and puts that folder on this process's path and on PYTHONPATH (for the engine
and server processes vLLM starts)."""

from __future__ import annotations

import os
import sys
import tomllib


def expose_entry_points(root: str, dest: str) -> None:
    """root: the source tree (holds pyproject.toml); dest: a folder to write into."""
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    info = os.path.join(dest, f"zelmor-{project['version']}.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: zelmor\nVersion: {project['version']}\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        for group, entries in project["entry-points"].items():
            f.write(f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in entries.items()))
    sys.path.insert(0, dest)
    paths = [dest, os.path.join(root, "python")]
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    os.environ["PYTHONPATH"] = os.pathsep.join(paths)
