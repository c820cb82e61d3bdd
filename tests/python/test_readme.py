"""Every shell and Python example of README.md runs as written, with a tiny
synthetic model (in the Hugging Face cache layout, under the README's repo id)
standing in for the real one, so the README stays true."""
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from zelmor_host.synthetic_model import write_synthetic_full_model

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
README = os.path.join(ROOT, "README.md")
MODEL_PATH = "/models/Qwen3-30B-A3B"
REPO = "Qwen/Qwen3-30B-A3B"
BLOCK = re.compile(r"^```(sh|python)\n(.*?)^```", re.M | re.S)
COMMANDS = {
    "zelmor-generate": ["-m", "zelmor_host.cli"],
    "zelmor-bench": ["-c", "import sys; from zelmor_host.cli import bench_main; sys.exit(bench_main())"],
    "zelmor-cache": ["-m", "zelmor_host.cache_cli"],
    "zelmor-demo": ["-m", "zelmor_host.demo"],
}
# Lines that build, install or need vLLM's own venv: their own runs cover them, not a copy here.
RUN_ELSEWHERE = {
    "python3 -m venv ~/zelmor-venv": "scripts/check_install, run by .ci/run",
    ". ~/zelmor-venv/bin/activate": "scripts/check_install, run by .ci/run",
    "pip install -v .": "scripts/check_install, run by .ci/run",
    "make test": ".ci/run",
    "make demo": "tests/python/test_demo.py runs its two programs",
    "make bench": "scripts/run_bench",
    "scripts/bootstrap --vllm": "tests/vllm",
    "pip install --no-deps .": "tests/vllm",
    "python3 -m venv .venv-vllm": "scripts/bootstrap --vllm makes it, for tests/vllm",
}
VLLM = re.compile(r"(^|/)vllm serve |bench/vllm/|\.venv-vllm/")
TEMPLATE = ("{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{{ eos_token }}{% endfor %}"
            "{% if add_generation_prompt %}<|assistant|>{% endif %}")


def examples():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [(lang, body) for lang, body in BLOCK.findall(text)]


def shell_lines():
    lines = []
    for lang, body in examples():
        if lang == "sh":
            body = body.replace("\\\n", " ")  # continued lines
            lines += [ln.split("  #")[0].strip() for ln in body.splitlines() if ln.strip() and
                      not ln.lstrip().startswith("#")]
    return lines


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    base = tmp_path_factory.mktemp("readme")
    src = base / "src"
    write_synthetic_full_model(str(src))
    cfg = json.loads((src / "tokenizer_config.json").read_text())
    (src / "tokenizer_config.json").write_text(json.dumps({**cfg, "chat_template": TEMPLATE}))
    # The repo id resolves through a snapshot of symlinks into blobs/, as huggingface_hub stores it.
    repo = base / "hub" / ("models--" + REPO.replace("/", "--"))
    rev = "0" * 40
    (repo / "blobs").mkdir(parents=True)
    (repo / "snapshots" / rev).mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(rev)
    for name in os.listdir(src):
        digest = hashlib.sha256((src / name).read_bytes()).hexdigest()
        shutil.copyfile(src / name, repo / "blobs" / digest)
        os.symlink(f"../../blobs/{digest}", repo / "snapshots" / rev / name)
    return dict(model=str(src), env={**os.environ, "HF_HUB_CACHE": str(base / "hub"), "HF_HUB_OFFLINE": "1",
                                     "XDG_CACHE_HOME": str(base / "xdg"), "ZELMOR_CACHE_DIR": ""})


def test_readme_has_runnable_examples():
    langs = [lang for lang, _ in examples()]
    assert "python" in langs and "sh" in langs
    assert any(ln.startswith("zelmor-generate -m " + REPO) for ln in shell_lines())


@pytest.mark.parametrize("line", shell_lines())
def test_shell_example(env, line):
    words = shlex.split(line)
    if words[:2] == ["sudo", "apt-get"]:
        # The install line names every Debian package a build needs: simulated against the package lists.
        packages = words[words.index("install") + 1:]
        with open(os.path.join(ROOT, "scripts", "bootstrap"), encoding="utf-8") as f:
            bootstrap = f.read()
        assert "libxxhash-dev" in packages
        assert all(re.search(rf"(?<!\S){re.escape(p)}(?!\S)", bootstrap) for p in packages), packages
        out = subprocess.run(["apt-get", "-s", "install", *packages], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        return
    if line in RUN_ELSEWHERE or VLLM.search(line):
        return
    assert words[0] in COMMANDS, f"README example with no runner here: {line}"
    args = [a.replace(MODEL_PATH, env["model"]) for a in words[1:]]
    out = subprocess.run([sys.executable, *COMMANDS[words[0]], *args], env=env["env"], capture_output=True,
                         text=True, input="Hello\n", timeout=900)
    assert out.returncode == 0, f"{line}\n{out.stderr}"


@pytest.mark.parametrize("index", range(sum(1 for lang, _ in examples() if lang == "python")))
def test_python_example(env, tmp_path, index):
    code = [body for lang, body in examples() if lang == "python"][index]
    script = tmp_path / "example.py"
    script.write_text(code.replace(MODEL_PATH, env["model"]))
    out = subprocess.run([sys.executable, str(script)], env=env["env"], capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, f"{code}\n{out.stderr}"
