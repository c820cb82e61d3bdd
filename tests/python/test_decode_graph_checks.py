"""A decode graph is never run with layers missing, and sampling refuses a
temperature that has no meaning."""
import numpy as np
import pytest

from decode_models import DecodeModel


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return DecodeModel(tmp_path_factory.mktemp("graph"), [("gqa", "dense"), ("la", "dense")])


def test_configure_again_needs_every_layer_before_finalize(model):
    before = model.step(3, 0)
    s = model.store
    # configure_decode starts a new, empty graph: finalizing it as it is
    # would decode a model without layers.
    s.configure_decode(64, 2, 1e-6, 0, model.lm, 96, 2, 1, True, 1.0, model.embedding.ctypes.data)
    with pytest.raises(RuntimeError, match="^The decode graph was configured for 2 layers and has 0: add every layer"):
        s.finalize_decode()
    with pytest.raises(RuntimeError, match="Call finalize_decode"):
        s.decode_step(3, 0, np.zeros(96, np.float32).ctypes.data)
    assert np.isfinite(before).all()


@pytest.mark.parametrize("temperature", [-1.0, -1e-9, float("nan"), float("inf")])
def test_temperature_must_be_finite_and_not_negative(tmp_path, temperature):
    m = DecodeModel(tmp_path, [("gqa", "dense")])
    with pytest.raises(ValueError, match="^temperature must be a finite number >= 0, got "):
        m.store.generate_batch(1, 0, 2, temperature, 0, 1.0, [])
