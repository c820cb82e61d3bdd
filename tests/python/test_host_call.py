"""Argument conventions, failure translation and the access flag, through a
probe module built on the same host-call layer as zelmor."""
import threading

import numpy as np
import pytest

import _zelmor_probe as probe

GOOD = dict(u=7, small=255, f=0.1, flag=True, s="x", data=b"ab", buf=bytearray(3), ids=[1, 2], weights=(0.5, 1))


def call(**over):
    return probe.kinds(**{**GOOD, **over})


def test_every_kind_converts():
    r = call(opt=None)
    assert r == (7, 255, float(np.float32(0.1)), True, "x", b"ab", 3, [1, 2], [0.5, 1.0], None)
    assert call(u=np.uint64(2**64 - 1), opt=5)[0] == 2**64 - 1
    assert call(opt=5)[-1] == 5
    assert call(flag=np.bool_(False))[3] is False
    assert call(data=type("B", (bytes,), {})(b"sub"))[5] == b"sub"
    assert probe.kinds(*GOOD.values()) == call()  # positional == keyword


class Idx:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "over, exc, match",
    [
        ({"u": -1}, OverflowError, "'u'"),
        ({"u": 2**64}, OverflowError, "'u'"),
        ({"small": 256}, OverflowError, "'small'"),
        ({"small": -1}, OverflowError, "'small'"),
        ({"u": 1.5}, TypeError, "'u'"),
        ({"u": "1"}, TypeError, "'u'"),
        ({"f": "1.0"}, TypeError, "'f'"),
        ({"flag": 1}, TypeError, "'flag'"),
        ({"flag": None}, TypeError, "'flag'"),
        ({"s": b"x"}, TypeError, "'s'"),
        ({"data": bytearray(b"ab")}, TypeError, "'data'"),
        ({"data": memoryview(b"ab")}, TypeError, "'data'"),
        ({"buf": b"abc"}, TypeError, "'buf'"),
        ({"ids": "12"}, TypeError, "'ids'"),
        ({"ids": 5}, TypeError, "'ids'"),
        ({"ids": [1, "a"]}, TypeError, "'ids'"),
        ({"ids": [1, -1]}, OverflowError, "'ids': element 1"),
        ({"ids": [2**64]}, OverflowError, "'ids': element 0"),
        ({"weights": [1.0, None]}, TypeError, "'weights'"),
    ],
)
def test_conversion_failures_name_the_argument(over, exc, match):
    with pytest.raises(exc, match=match):
        call(**over)


def test_index_objects_and_float_narrowing():
    assert call(u=Idx())[0] == 3
    assert call(f=1e40)[2] == float("inf")  # f32 narrowing
    assert call(f=np.float64(0.25))[2] == 0.25


def test_binding_errors():
    with pytest.raises(TypeError, match="missing required argument 'weights'"):
        probe.kinds(1, 2, 0.0, True, "", b"", bytearray(), [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        call(nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'u'"):
        probe.kinds(1, **{k: v for k, v in GOOD.items()})
    with pytest.raises(TypeError, match="at most 10 arguments"):
        probe.kinds(*GOOD.values(), None, None)


@pytest.mark.parametrize(
    "kind, exc, text",
    [
        ("runtime", RuntimeError, "no model"),
        ("value", ValueError, "too small"),
        ("fault", probe.InternalFault, "assertion failed: k % group_size == 0"),
        ("pool", probe.InternalFault, "AVX2 + FMA required"),
        ("oom", MemoryError, ""),
        ("index", probe.InternalFault, ""),
    ],
)
def test_failure_translation(kind, exc, text):
    with pytest.raises(exc) as info:
        probe.raise_kind(kind)
    assert text in str(info.value)
    probe.raise_kind("none")  # nothing left behind


def test_internal_fault_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            probe.raise_kind("fault")
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("internal fault caught as Exception")
    assert isinstance(info.value, probe.InternalFault)


def test_access_flag_conflicts_fail_fast():
    p = probe.Probe()
    seen = []

    def inside_exclusive():
        for f in (lambda: p.shared_call(lambda: None), lambda: p.exclusive_call(lambda: None)):
            with pytest.raises(RuntimeError) as info:
                f()
            seen.append(str(info.value))
        return "done"

    assert p.exclusive_call(inside_exclusive) == "done"
    assert seen == ["Already mutably borrowed", "Already borrowed"]

    def inside_shared():
        assert p.shared_call(lambda: 1) == 1  # readers share
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            p.exclusive_call(lambda: None)
        return 2

    assert p.shared_call(inside_shared) == 2
    assert p.calls() == 1  # the refused calls never ran
    assert p.exclusive_call(lambda: 3) == 3  # the flag is free again, also after failures
    with pytest.raises(ZeroDivisionError):
        p.exclusive_call(lambda: 1 / 0)
    assert p.exclusive_call(lambda: 4) == 4


def test_gil_released_during_bulk_copy():
    buf = bytearray(b"\xff" * 64 * 1024 * 1024)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        for _ in range(5):
            probe.fill(len(buf) - 1, 7, buf)
    finally:
        stop.set()
        t.join()
    assert buf[0] == 7 and buf[-2] == 7 and buf[-1] == 0xFF  # bytes beyond n untouched
    assert ticks  # the other thread ran at some point
    with pytest.raises(ValueError):
        probe.fill(len(buf) + 1, 1, buf)


def test_held_bytearray_cannot_be_resized_under_the_call():
    buf = bytearray(16)
    with pytest.raises(BufferError):
        probe.hold(buf, lambda: buf.extend(b"x" * 1024))
    with pytest.raises(BufferError):
        probe.hold(buf, lambda: buf.clear())
    assert probe.hold(buf, lambda: len(buf)) == 16
    buf.clear()  # released on return
    buf.extend(b"ab")
    with pytest.raises(TypeError):  # a failed conversion later in the call releases it too
        probe.kinds(**{**GOOD, "buf": buf, "ids": "no"})
    buf.clear()


class ClearsList:
    """An element whose conversion empties the list being converted."""

    def __init__(self, lst, value):
        self.lst, self.value = lst, value

    def __index__(self):
        self.lst.clear()
        self.lst.extend(object() for _ in range(64))  # reuse the freed item array
        return self.value


def test_list_mutated_by_its_elements_converts_from_a_snapshot():
    lst = []
    lst.extend([ClearsList(lst, 4), ClearsList(lst, 5), 6])
    assert call(ids=lst)[7] == [4, 5, 6]
    weights = []

    class Shrinks:
        def __float__(self):
            weights.clear()
            return 0.5

    weights.extend([Shrinks(), Shrinks(), 2.0])
    assert call(weights=weights)[8] == [0.5, 0.5, 2.0]
