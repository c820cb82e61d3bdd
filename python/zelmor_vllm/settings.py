"""The plugin's settings and the checks of a model against them.

Settings come from the model's own `quantization_config` (when it names
`"quant_method": "zelmor"`) or from vLLM's
`--hf-overrides '{"quantization_config_dict_json": "{\\"bits\\": 8}"}'`; every
key is optional.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass

# The families zelmor_host runs: None where the plugin runs them in vLLM's CPU
# build (routed experts through vLLM's fused-MoE layer, a shared expert added
# by zelmor), else why not.
FAMILIES = {
    "qwen3_moe": None,
    "qwen2_moe": None,
    "qwen3_next": None,
    "deepseek_v2": None,
    "deepseek_v3": None,
    "mixtral": None,
    "olmoe": None,
    "glm4_moe": None,
    "ernie4_5_moe": None,
    "minimax_m2": "vLLM 0.32's CPU router scores top-k without expert groups by softmax only (MiniMax-M2 routes "
                  "by sigmoid)",
    "qwen3_vl_moe": "vLLM's Qwen3-VL model imports torchvision, which the vLLM virtualenv leaves out (its wheels "
                    "break torch 2.13.0+cpu)",
    "hunyuan_v1_moe": "vLLM 0.32 runs it through its transformers backend, whose MoE layer computes the shared MLP "
                      "outside the experts (zelmor would add it twice)",
    "gpt_oss": None,
    "dots1": "vLLM 0.32 has no model for it (removed in vLLM 0.23)",
    "glm4_moe_lite": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
    "glm4v_moe": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
    "solar_open": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
    "kimi_k25": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
    "qwen3_5_moe": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
    "exaone_moe": "not yet checked against vLLM's CPU build (zelmor_host runs it)",
}
SUPPORTED_FAMILIES = tuple(f for f, why in FAMILIES.items() if why is None)

_KEYS = {"quant_method", "bits", "group_size", "num_threads", "cache_dir", "mxfp4_native"}
# Group sizes the engine takes (positive multiples of 16), the largest that fits first when none is asked for.
GROUP_SIZES = (128, 64, 32, 16)
GROUP_MULTIPLE = 16
MXFP4_BLOCK = 32  # native MXFP4 experts group by whole blocks
# More pool threads than this per CPU only adds switching: a larger num_threads is a typo.
THREADS_PER_CPU = 4


class UnsupportedSetting(ValueError):
    """A model or setting the plugin does not run; the message says which."""


@dataclass(frozen=True)
class Settings:
    bits: int = 4  # CPU expert width, 4 or 8
    group_size: int | None = None  # None: the largest that divides the model's widths
    num_threads: int | None = None  # zelmor's worker pool; None: its default
    cache_dir: str | None = None  # None: <model_dir>/.zelmor_cache
    mxfp4_native: bool = False  # MXFP4 checkpoints: keep the experts' blocks and scales instead of bits


def _optional_int(d, key, low):
    v = d.get(key)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, int) or v < low:
        raise UnsupportedSetting(f"zelmor: {key} must be an integer >= {low}, got {v!r}")
    return v


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def check_cache_dir(path: str) -> None:
    """`path` is a directory, or one can be made there (its nearest existing
    parent is a directory this process may write)."""
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise UnsupportedSetting(f"zelmor: cache_dir {path!r} is not a directory")
        return
    parent = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
        raise UnsupportedSetting(f"zelmor: cache_dir {path!r} cannot be created ({parent!r} is not a writable "
                                 "directory)")


def parse_settings(d: dict | None) -> Settings:
    """The settings of a quantization_config dict, each checked on its own
    (against the model: expert_group_size)."""
    d = dict(d or {})
    unknown = sorted(set(d) - _KEYS)
    if unknown:
        raise UnsupportedSetting(f"zelmor: unknown setting(s) {', '.join(unknown)} (known: {', '.join(sorted(_KEYS))})")
    method = d.get("quant_method", "zelmor")
    if method != "zelmor":
        raise UnsupportedSetting(f"zelmor: the model's quantization_config names quant_method {method!r}")
    bits = d.get("bits", 4)
    # 4.0 is refused, not read as 4: a number that is not an integer is a mistake somewhere upstream.
    if isinstance(bits, bool) or not isinstance(bits, int) or bits not in (4, 8):
        raise UnsupportedSetting(f"zelmor: bits must be the integer 4 or 8, got {bits!r}")
    group = d.get("group_size")
    if group is not None and (isinstance(group, bool) or not isinstance(group, int) or group <= 0
                              or group % GROUP_MULTIPLE):
        raise UnsupportedSetting(f"zelmor: group_size must be a positive multiple of {GROUP_MULTIPLE} "
                                 f"({', '.join(map(str, GROUP_SIZES[::-1]))}, ...), got {group!r}")
    threads = _optional_int(d, "num_threads", 1)
    cpus = usable_cpus()
    if threads is not None and threads > THREADS_PER_CPU * cpus:
        raise UnsupportedSetting(f"zelmor: num_threads {threads} is more than {THREADS_PER_CPU} per CPU this "
                                 f"process may use ({cpus} CPUs: at most {THREADS_PER_CPU * cpus})")
    cache_dir = d.get("cache_dir")
    if cache_dir is not None:
        if not isinstance(cache_dir, str) or not cache_dir:
            raise UnsupportedSetting(f"zelmor: cache_dir must be a path string, got {cache_dir!r}")
        check_cache_dir(cache_dir)
    native = d.get("mxfp4_native", False)
    if not isinstance(native, bool):
        raise UnsupportedSetting(f"zelmor: mxfp4_native must be true or false, got {native!r}")
    if native and "bits" in d:
        raise UnsupportedSetting("zelmor: bits does not apply with mxfp4_native (the experts stay MXFP4)")
    if native and group is not None and group % MXFP4_BLOCK:
        raise UnsupportedSetting(f"zelmor: mxfp4_native needs a group_size divisible by {MXFP4_BLOCK}, got {group}")
    return Settings(bits=bits, group_size=group, num_threads=threads, cache_dir=cache_dir, mxfp4_native=native)


def expert_group_size(settings: Settings, cfg) -> int:
    """The group size the experts of the model `cfg` (zelmor_host's reading)
    are read at: the user's, when it divides every expert width, else the
    largest the engine takes that does. Never changed behind the user's back:
    a size that does not fit is refused, naming those that do."""
    widths = [cfg.hidden_size, cfg.moe_intermediate_size]
    if cfg.shared_intermediate_size:  # the engine groups the shared expert too
        widths.append(cfg.shared_intermediate_size)
    sizes = [g for g in GROUP_SIZES if not settings.mxfp4_native or g % MXFP4_BLOCK == 0]
    fits = [g for g in sizes if all(w % g == 0 for w in widths)]
    shown = " x ".join(map(str, dict.fromkeys(widths)))
    if settings.group_size is None:
        if not fits:
            raise UnsupportedSetting(f"zelmor: expert widths {shown} of this model are not multiples of "
                                     f"{sizes[-1]}, the smallest group size zelmor's kernels take")
        return fits[0]
    if any(w % settings.group_size for w in widths):
        choose = f"choose from {', '.join(map(str, fits))}" if fits else "no group size fits"
        raise UnsupportedSetting(f"zelmor: group_size {settings.group_size} does not divide the expert widths "
                                 f"{shown} of this model ({choose})")
    return settings.group_size


def parse_settings_json(text: str) -> Settings:
    try:
        d = json.loads(text)
    except json.JSONDecodeError as e:
        raise UnsupportedSetting(f"zelmor: quantization_config_dict_json is not JSON: {e}") from None
    if not isinstance(d, dict):
        raise UnsupportedSetting("zelmor: quantization_config_dict_json must be a JSON object")
    return parse_settings(d)


def check_family(config: dict):
    """The zelmor_host reading of a config.json dict, refused unless the plugin
    runs its family; raises UnsupportedSetting naming the reason."""
    from zelmor_host.model_config import _TEXT_TYPES, UnsupportedModel, parse_model_config  # noqa: PLC0415

    inner = config.get("text_config") if isinstance(config.get("text_config"), dict) else config
    family = inner.get("model_type") or config.get("model_type")
    _check_plugin_family(_TEXT_TYPES.get(family, family))
    try:
        cfg = parse_model_config(config)
    except UnsupportedModel as e:
        raise UnsupportedSetting(f"zelmor: {e}") from None
    _check_plugin_family(cfg.family)  # a wrapper may name its own family (kimi_k25 around deepseek_v3)
    return cfg


def _check_plugin_family(family):
    if FAMILIES.get(family):
        raise UnsupportedSetting(f"zelmor: model family {family!r} is not supported by the vLLM plugin: "
                                 f"{FAMILIES[family]}")
    if family not in SUPPORTED_FAMILIES:
        raise UnsupportedSetting(f"zelmor: model family {family!r} is not supported by the vLLM plugin "
                                 f"(supported: {', '.join(SUPPORTED_FAMILIES)})")
