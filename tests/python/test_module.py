"""The module's surface: registration, signatures, constructors, accessors."""
import inspect
import re
import subprocess
import sys

import numpy as np
import pytest

import zelmor


def test_registration_order_and_docs():
    assert zelmor.__doc__ == "Zelmor — hybrid LLM MoE runtime"
    assert zelmor.__all__ == ["ZelmorEngine", "WeightStore", "CpuDecodeStore", "system_check", "bench_decode_synthetic"]
    assert "InternalFault" not in zelmor.__all__
    assert issubclass(zelmor.InternalFault, BaseException)
    assert not issubclass(zelmor.InternalFault, Exception)
    assert zelmor.WeightStore.__doc__ == "Manages loaded expert weights for all MoE layers."
    assert zelmor.CpuDecodeStore.__doc__ == "CPU decode weight store — holds quantized non-MoE weights for fast matmul."
    assert not zelmor.ZelmorEngine.__doc__
    assert zelmor.system_check.__doc__ == "Python-callable system check function."


@pytest.mark.parametrize(
    "obj, text",
    [
        (zelmor.ZelmorEngine, "(parallel=True, num_threads=None, skip_shared_experts=False)"),
        (zelmor.WeightStore, "()"),
        (zelmor.CpuDecodeStore, "(group_size=128, parallel=True, norm_bias_one=False)"),
        (zelmor.system_check, "()"),
        (zelmor.bench_decode_synthetic,
         "(config_path, num_steps=100, warmup=5, timing=False, num_bits=4, max_experts=0, num_threads=40, tiled=True, "
         "prompt_tokens=0, group_size=128, dense_bits=0, kv_dtype='f32', proj_bits=None)"),
        (zelmor.ZelmorEngine.hidden_size, "(self, /)"),
    ],
)
def test_text_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_reimport_yields_same_module():
    first = sys.modules.pop("zelmor")
    import zelmor as again  # noqa: PLC0415

    assert again is first


def test_engine_before_load():
    e = zelmor.ZelmorEngine()
    assert e.is_parallel() is True
    assert zelmor.ZelmorEngine(False).is_parallel() is False
    assert zelmor.ZelmorEngine(parallel=np.bool_(False), skip_shared_experts=True).is_parallel() is False
    for name in ["num_experts", "hidden_size", "intermediate_size", "top_k", "group_size", "num_moe_layers",
                 "cpu_num_bits", "gpu_num_bits", "marlin_w2_padded_n", "has_gguf", "has_unified", "is_marlin_format"]:
        with pytest.raises(RuntimeError, match="^Model not loaded$"):
            getattr(e, name)()


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"parallel": 1}, TypeError, "'parallel'"),
        ({"num_threads": -1}, OverflowError, "'num_threads'"),
        ({"num_threads": "2"}, TypeError, "'num_threads'"),
        ({"bogus": 1}, TypeError, "bogus"),
        ({"skip_shared_experts": None}, TypeError, "'skip_shared_experts'"),
    ],
)
def test_engine_constructor_conversions(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        zelmor.ZelmorEngine(**kwargs)


def test_constructors_positional_keyword_and_none():
    zelmor.WeightStore()
    zelmor.CpuDecodeStore()
    zelmor.CpuDecodeStore(64, parallel=False, norm_bias_one=True)
    zelmor.ZelmorEngine(True, None, False)  # explicit None is omission
    with pytest.raises(TypeError, match="multiple values for argument 'parallel'"):
        zelmor.ZelmorEngine(True, parallel=True)
    with pytest.raises(TypeError):
        zelmor.WeightStore(1)
    with pytest.raises(TypeError, match="'group_size'"):
        zelmor.CpuDecodeStore(group_size=None)


def test_engine_threads_and_logging_in_fresh_process():
    code = (
        "import zelmor\n"
        "e = zelmor.ZelmorEngine(num_threads=2, skip_shared_experts=True)\n"
        "zelmor.ZelmorEngine(num_threads=1)\n"  # the pool exists: unchanged, records still written
    )
    out = subprocess.run([sys.executable, "-c", code], env={**_env(), "ZELMOR_LOG": "info"},
                         capture_output=True, text=True, check=True)
    err = out.stderr
    assert re.search(r"INFO zelmor::moe\] oneTBB thread pool: 2 threads, \d+ NUMA nodes", err), err
    assert "Shared expert computation disabled (handled by host framework)" in err
    assert err.count("worker pool of") == 2


def test_bench_decode_synthetic_names_an_unreadable_config():
    with pytest.raises(OSError, match="Failed to read /nonexistent/config.json"):
        zelmor.bench_decode_synthetic("/nonexistent/config.json")


def _env():
    import os  # noqa: PLC0415

    return dict(os.environ)
