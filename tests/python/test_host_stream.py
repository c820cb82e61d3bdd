"""`Model.stream` ends its worker however the iterator goes (finished,
closed, dropped, left open at interpreter exit, in a script or the REPL),
and the model says it is busy while a stream generates; `close()` and the
context manager free the model."""
import subprocess
import sys

import pytest

from host_models import small_synthetic_model

from zelmor_host import Model

BUSY = "this model is busy with an open stream(): read it to the end or close() it first"


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return small_synthetic_model(tmp_path_factory.mktemp("stream"))


@pytest.fixture(scope="module")
def model(model_dir):
    with Model.from_pretrained(model_dir, threads=2, max_seq=256) as m:
        yield m


LOAD = "from zelmor_host import Model\nm = Model.from_pretrained({dir!r}, threads=2, max_seq=256)\n"
OPEN = "it = m.stream('the quick brown fox', max_tokens=200, stop_ids=[])\nnext(it)\n"


@pytest.mark.parametrize("how", ["script", "repl"])
def test_an_unfinished_stream_at_exit_ends_cleanly(model_dir, how):
    code = LOAD.format(dir=model_dir) + OPEN
    if how == "script":
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    else:  # statements typed one by one, then end of input (Ctrl-D)
        out = subprocess.run([sys.executable, "-i"], input=code, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "FATAL" not in out.stderr and "Traceback" not in out.stderr, out.stderr


def test_other_calls_say_busy_while_a_stream_generates(model):
    it = model.stream("the quick brown fox", max_tokens=50, stop_ids=[])
    next(it)
    for call in (lambda: model.generate("hello", max_tokens=2), lambda: model.chat([{"role": "user", "content": "hi"}]),
                 lambda: model.stream("again"), lambda: model.step(1), lambda: model.reset()):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == BUSY
    it.close()
    assert len(model.generate("hello", max_tokens=3, stop_ids=[]).ids) == 3


def test_a_dropped_stream_frees_the_model_and_a_finished_one_returns_its_generation(model):
    it = model.stream("the quick brown fox", max_tokens=50, stop_ids=[])
    next(it)
    del it
    pieces, it = [], model.stream("the quick brown fox", max_tokens=6, stop_ids=[])
    with pytest.raises(StopIteration) as done:
        while True:
            pieces.append(next(it))
    g = done.value.value
    assert len(g.ids) == 6 and g.finish_reason == "length" and "".join(pieces) == g.text


def test_close_ends_an_open_stream_and_the_model(model_dir):
    m = Model.from_pretrained(model_dir, threads=2, max_seq=256)
    it = m.stream("the quick brown fox", max_tokens=100, stop_ids=[])
    next(it)
    m.close()
    with pytest.raises(RuntimeError, match="^this model is closed$"):
        m.generate("hello")
    with pytest.raises(RuntimeError, match="^the stream was closed before its end$"):
        for _ in it:
            pass
    m.close()  # twice is harmless
