"""The plugin's settings, checked against the model when vLLM builds its
configuration (before any weight is read): the refusals, each naming what
the user asked for, the group size chosen when none is asked for, and the
one line `vllm serve` ends with on a refusal."""
import json
import os
import re
import subprocess
import sys
import types

import pytest

from zelmor_vllm.settings import Settings, UnsupportedSetting, expert_group_size


def plugin_config(model_dir, settings):
    """The plugin's configuration as vLLM builds it from --hf-overrides."""
    from zelmor_vllm.quant_config import ZelmorConfig

    config = ZelmorConfig.from_config_dict_json(json.dumps(settings))
    config.maybe_update_config(model_dir)
    return config


@pytest.fixture(scope="module")
def odd_widths(tmp_path_factory):
    """config.json alone (no weights are read) of a model whose expert width 200 is a multiple of 8 only."""
    from host_models import hf_config

    path = str(tmp_path_factory.mktemp("odd_widths"))
    hf_config("qwen3_moe", hidden_size=576, moe_intermediate_size=200).save_pretrained(path)
    return path


@pytest.fixture(scope="module")
def a_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("files") / "plain_file"
    path.write_text("not a directory")
    return str(path)


CPUS = len(os.sched_getaffinity(0))


BAD = [
    ({"bits": 4.0}, "bits must be the integer 4 or 8, got 4.0"),
    ({"bits": "8"}, "bits must be the integer 4 or 8, got '8'"),
    ({"group_size": 9}, r"group_size must be a positive multiple of 16 \(16, 32, 64, 128, ...\), got 9"),
    ({"group_size": 12}, "group_size must be a positive multiple of 16 .*, got 12"),
    ({"group_size": 8}, "group_size must be a positive multiple of 16 .*, got 8"),
    ({"group_size": 256}, r"group_size 256 does not divide the expert widths 128 x 64 of this model "
                          r"\(choose from 64, 32, 16\)"),
    ({"group_size": 48}, "group_size 48 does not divide the expert widths 128 x 64"),
    ({"num_threads": 10 ** 6}, f"num_threads 1000000 is more than 4 per CPU this process may use "
                               fr"\({CPUS} CPUs: at most {4 * CPUS}\)"),
    ({"cache_dir": "{file}"}, "cache_dir '{file}' is not a directory"),
    ({"cache_dir": "{file}/sub/dir"}, r"cache_dir '{file}/sub/dir' cannot be created \('{file}' is not a writable "
                                      "directory"),
    ({"cache_dir": ""}, "cache_dir must be a path string, got ''"),
]


@pytest.mark.parametrize("settings,expected", BAD, ids=[json.dumps(s) for s, _ in BAD])
def test_bad_setting_is_refused_naming_what_was_asked(tiny_qwen3, a_file, settings, expected):
    settings = {k: v.format(file=a_file) if isinstance(v, str) else v for k, v in settings.items()}
    with pytest.raises(UnsupportedSetting, match="^zelmor: " + expected.format(file=re.escape(a_file))):
        plugin_config(tiny_qwen3[0], settings)


def test_expert_widths_no_group_size_fits_are_refused(odd_widths):
    # The engine takes multiples of 16 only: a width of 8 x 25 has no group size it reads.
    with pytest.raises(UnsupportedSetting, match=r"^zelmor: expert widths 576 x 200 of this model are not "
                                                 "multiples of 16, the smallest group size zelmor's kernels take"):
        plugin_config(odd_widths, {})
    with pytest.raises(UnsupportedSetting, match=r"group_size 16 does not divide the expert widths 576 x 200 of "
                                                 r"this model \(no group size fits\)"):
        plugin_config(odd_widths, {"group_size": 16})


@pytest.mark.parametrize("widths,asked,group", [
    ((128, 64, 0), None, 64),
    ((2048, 768, 0), None, 128),
    ((576, 208, 0), None, 16),  # 8 would also divide: the engine refuses it
    ((2880, 2880, 0), None, 64),
    ((128, 64, 96), None, 32),  # the shared expert's width counts too
    ((128, 64, 0), 32, 32),  # what the user asks for, when it fits, unchanged
    ((4096, 1536, 0), 256, 256),
])
def test_group_size_is_the_users_or_the_largest_the_engine_takes(widths, asked, group):
    cfg = types.SimpleNamespace(hidden_size=widths[0], moe_intermediate_size=widths[1],
                                shared_intermediate_size=widths[2])
    assert expert_group_size(Settings(group_size=asked), cfg) == group


def test_good_settings_reach_the_engine_with_the_group_size_resolved(tiny_qwen3, tmp_path):
    config = plugin_config(tiny_qwen3[0], {"bits": 8, "num_threads": 1, "cache_dir": str(tmp_path / "new" / "dir")})
    assert config.settings == Settings(bits=8, group_size=64, num_threads=1, cache_dir=str(tmp_path / "new" / "dir"))
    assert not (tmp_path / "new").exists()  # checked, not made: the engine makes it when it builds a cache


def test_vllm_serve_ends_on_a_bad_setting_with_one_line(tiny_qwen3):
    vllm_cli = os.path.join(os.path.dirname(sys.executable), "vllm")
    proc = subprocess.run(
        [vllm_cli, "serve", tiny_qwen3[0], "--quantization", "zelmor", "--host", "127.0.0.1", "--port", "1",
         "--hf-overrides", json.dumps({"quantization_config_dict_json": json.dumps({"group_size": 256})})],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0
    assert "Traceback" not in proc.stdout + proc.stderr, proc.stderr[-3000:]
    lines = proc.stderr.strip().splitlines()
    assert lines[-1] == ("error: zelmor: group_size 256 does not divide the expert widths 128 x 64 of this model "
                         "(choose from 64, 32, 16)"), proc.stderr[-3000:]
    assert not [ln for ln in lines if "zelmor" in ln][:-1], proc.stderr[-3000:]
