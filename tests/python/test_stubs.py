"""The type stub matches the module: every callable the module registers is
in zelmor.pyi with the same parameters and defaults (so a stub that falls
behind a new method fails here, naming it), and mypy --strict accepts code
written against it. Every callable also documents itself."""
import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import zelmor

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "python", "zelmor.pyi")


def _stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


def _stub_params(fn):
    """[(name, default or <required>)] of a stub def, without self."""
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
    out = [(a.arg, "<required>" if d is None else ast.literal_eval(d)) for a, d in zip(args, defaults)]
    return [p for p in out if p[0] != "self"]


def _stub_callables():
    found = {}
    for node in _stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = _stub_params(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = _stub_params(item)
    return found


def _module_callables():
    found = {}
    for name in dir(zelmor):
        obj = getattr(zelmor, name)
        if name.startswith("_") or not callable(obj):
            continue
        if inspect.isclass(obj):
            if issubclass(obj, BaseException):
                continue
            found[f"{name}.__init__"] = obj
            for meth in dir(obj):
                if not meth.startswith("_"):
                    found[f"{name}.{meth}"] = getattr(obj, meth)
        else:
            found[name] = obj
    return found


def _runtime_params(obj):
    params = inspect.signature(obj).parameters.values()
    return [(p.name, "<required>" if p.default is inspect.Parameter.empty else p.default)
            for p in params if p.name != "self"]


def test_every_callable_is_in_the_stub_with_its_parameters():
    stub = _stub_callables()
    runtime = _module_callables()
    missing = sorted(set(runtime) - set(stub))
    assert not missing, f"in the module but not in zelmor.pyi: {missing}"
    stale = sorted(n for n in set(stub) - set(runtime) if not n.endswith("__init__"))
    assert not stale, f"in zelmor.pyi but not in the module: {stale}"
    differ = {name: (_runtime_params(obj), stub[name]) for name, obj in runtime.items()
              if _runtime_params(obj) != stub[name]}
    assert not differ, f"parameters differ (module, stub): {differ}"


def test_every_method_documents_its_arguments():
    """Each docstring has prose after the signature; a method with arguments names each of them."""
    undocumented = []
    for name, obj in _module_callables().items():
        if name.endswith("__init__"):
            continue
        doc = inspect.getdoc(obj) or ""
        params = [p for p, _ in _runtime_params(obj)]
        if not doc or any(p not in doc for p in params):
            undocumented.append(name)
    assert not undocumented, undocumented


def test_version_comes_from_the_package_metadata():
    with open(os.path.join(os.path.dirname(STUB), "..", "pyproject.toml"), encoding="utf-8") as f:
        declared = next(line.split('"')[1] for line in f if line.startswith("version = "))
    assert zelmor.__version__ == declared


def test_mypy_strict_accepts_typical_host_code(tmp_path):
    usage = tmp_path / "host.py"
    usage.write_text(textwrap.dedent("""
        import zelmor

        def run(model_dir: str, x: bytes) -> bytes:
            engine = zelmor.ZelmorEngine(parallel=True, num_threads=2)
            engine.load(model_dir, num_bits=4, cache_dir=None)
            out: bytes = engine.moe_forward(0, x, [0, 1], [0.5, 0.5])
            w13p, w13s, w2p, w2s = engine.get_experts_all_batch(0, [0])
            engine.write_experts_range_into(0, 0, 1, bytearray(len(w13p)), bytearray(len(w13s)),
                                            bytearray(len(w2p)), bytearray(len(w2s)))
            store = zelmor.CpuDecodeStore(group_size=64)
            wid: int = store.store_weight_f32(1234, 8, 64, 4)
            store.matmul(wid, 1234, 5678)
            zelmor.system_check()
            return out + zelmor.__version__.encode()
        """))
    bad = tmp_path / "bad.py"
    bad.write_text("import zelmor\nzelmor.ZelmorEngine().moe_forward('0', b'', [0], [1.0])\n")
    env = dict(os.environ, MYPYPATH=os.path.dirname(STUB))
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull]
    ok = subprocess.run(cmd + [str(usage)], env=env, capture_output=True, text=True)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    # The stub is really consulted: a str layer index is a type error.
    wrong = subprocess.run(cmd + [str(bad)], env=env, capture_output=True, text=True)
    assert wrong.returncode == 1 and '"moe_forward"' in wrong.stdout, wrong.stdout + wrong.stderr
