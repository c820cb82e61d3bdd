"""Every address argument (named *_ptr or *_ptrs) of every method of the three
host classes refuses 0 before the call does anything. The methods are walked
from their text signatures, with the other arguments' types taken from the
type stub, so a method added later is covered the day it appears."""
import ast
import inspect
import pathlib

import numpy as np
import pytest

import zelmor

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "zelmor.pyi"
BUF = np.zeros(1 << 16, np.float32)
P = BUF.ctypes.data  # a valid address for every argument not under test

# Lists of one address per decode layer where 0 means "this layer has no such
# cache" (the decode step refuses a 0 it needs).
ZERO_MEANS_NONE = {("CpuDecodeStore", "set_decode_state")}


def stub_annotations():
    """{(class, method): {param: annotation text}} from the type stub."""
    out = {}
    for cls in ast.parse(STUB.read_text()).body:
        if isinstance(cls, ast.ClassDef):
            for fn in cls.body:
                if isinstance(fn, ast.FunctionDef):
                    args = fn.args.args + fn.args.kwonlyargs
                    out[(cls.name, fn.name)] = {a.arg: ast.unparse(a.annotation) for a in args if a.annotation}
    return out


def value_for(name, annotation):
    if name.endswith("_ptrs"):
        return [P]
    if name.endswith("_ptr"):
        return P
    kinds = [("Callable", lambda *a: None), ("bytearray", None), ("bytes", bytes(4096)), ("Sequence[float]", [1.0]),
             ("list[float]", [1.0]), ("Sequence[int]", [0]), ("list[int]", [0]), ("str", "x"), ("bool", False),
             ("float", 1.0), ("int", 1)]
    for key, value in kinds:
        if key in annotation:
            return bytearray(4096) if key == "bytearray" else value
    raise AssertionError(f"no test value for {name}: {annotation}")


def address_cases():
    stub = stub_annotations()
    cases = []
    for cls in (zelmor.ZelmorEngine, zelmor.WeightStore, zelmor.CpuDecodeStore):
        for name, member in inspect.getmembers(cls):
            if name.startswith("_") or not callable(member) or not getattr(member, "__text_signature__", None):
                continue
            params = [p for p in inspect.signature(member).parameters if p != "self"]
            for target in (p for p in params if p.endswith("_ptr") or p.endswith("_ptrs")):
                if (cls.__name__, name) in ZERO_MEANS_NONE:
                    continue
                cases.append((cls, name, params, target, stub.get((cls.__name__, name))))
    return cases


CASES = address_cases()


def test_the_walk_finds_the_address_arguments():
    # The walk itself is sound: it finds the methods known to take addresses.
    names = {(c.__name__, m) for c, m, *_ in CASES}
    assert {("ZelmorEngine", "forward_moe_direct"), ("CpuDecodeStore", "moe_route"),
            ("CpuDecodeStore", "fused_shared_expert"), ("CpuDecodeStore", "decode_step")} <= names


@pytest.mark.parametrize("cls, method, params, target, annotations", CASES,
                         ids=[f"{c.__name__}.{m}-{t}" for c, m, _, t, _ in CASES])
def test_zero_address_is_refused(cls, method, params, target, annotations):
    assert annotations is not None, f"{cls.__name__}.{method} is missing from the type stub"
    args = {}
    for p in params:
        assert p in annotations, f"{cls.__name__}.{method}: '{p}' has no type in the stub"
        args[p] = value_for(p, annotations[p])
    args[target] = [0] if target.endswith("_ptrs") else 0
    obj = cls(group_size=32) if cls is zelmor.CpuDecodeStore else cls()
    before = BUF.copy()
    with pytest.raises(ValueError, match=f"'{target}'.* is 0, not the address of host memory"):
        getattr(obj, method)(**args)
    assert np.array_equal(BUF, before)
