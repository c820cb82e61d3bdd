"""zelmor_host is typed: `mypy --strict` passes on a script using it and on
the package itself, and catches the mistakes that reached it as Any before
(a misspelt keyword, a result field of the wrong type)."""
import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

SCRIPT = '''\
from zelmor_host import Generation, Model, ModelLoadError

def run(path: str) -> int:
    try:
        with Model.from_pretrained(path, threads=2) as m:
            g: Generation = m.generate("hi", max_tokns=4)
            n: int = g.finish_reason
            for piece in m.stream("hi", max_tokens=4):
                print(piece.upper())
            return len(g.ids) + n
    except ModelLoadError as e:
        print(str(e))
        return 2
'''


def test_mypy_strict_catches_misuse_and_finds_the_package_clean(tmp_path):
    (tmp_path / "use.py").write_text(SCRIPT)
    # The package through MYPYPATH only: found on the interpreter's path, mypy would take it as installed
    # third-party code and keep its errors to itself.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["MYPYPATH"] = os.path.join(ROOT, "python")
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                          str(tmp_path / "use.py")], env=env, capture_output=True, text=True, timeout=600)
    errors = [line for line in out.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 2, out.stdout  # none in zelmor_host itself, which mypy follows into
    assert 'use.py:6: error: Unexpected keyword argument "max_tokns" for "generate" of "Model"' in errors[0]
    assert ('use.py:7: error: Incompatible types in assignment (expression has type "str | None", variable has '
            'type "int")') in errors[1]
