"""The `zelmor` quantization config registered with vLLM: linear layers stay
unquantized in vLLM, routed experts go to `ZelmorMoEMethod`. It also claims
GPT-OSS checkpoints whose experts are stored as MXFP4 when the user asks for
`zelmor`: zelmor reads those experts itself."""

from __future__ import annotations

import json
import os
from dataclasses import replace
from typing import Any

import torch
from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.linear import LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization import register_quantization_config
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig

from . import QUANTIZATION_NAME
from .settings import (Settings, UnsupportedSetting, check_family, expert_group_size, parse_settings,
                       parse_settings_json)


# vLLM's module names of a layer's shared expert (zelmor computes it).
SHARED_EXPERT_MODULES = ("shared_expert", "shared_experts")
# A checkpoint's quant_method for GPT-OSS experts stored as MXFP4 blocks and scales
# (vLLM renames the first to the second while it reads config.json).
MXFP4_METHODS = ("mxfp4", "gpt_oss_mxfp4")


@register_quantization_config(QUANTIZATION_NAME)
class ZelmorConfig(QuantizationConfig):
    def __init__(self, settings: Settings | None = None, mxfp4_checkpoint: bool = False):
        super().__init__()
        self.settings = settings or Settings()
        # The checkpoint's experts are MXFP4 blocks: zelmor reads them, vLLM's loader streams them past.
        self.mxfp4_checkpoint = mxfp4_checkpoint
        self.model: str | None = None
        self.revision: str | None = None
        self.host_config = None  # zelmor_host's reading of config.json

    def __repr__(self):
        return f"ZelmorConfig({self.settings})"

    @classmethod
    def get_name(cls):
        return QUANTIZATION_NAME

    @classmethod
    def get_supported_act_dtypes(cls) -> list[torch.dtype]:
        return [torch.bfloat16, torch.float16, torch.float32]

    @classmethod
    def get_min_capability(cls) -> int:
        return 0  # CPU experts: no GPU capability needed

    @staticmethod
    def get_config_filenames() -> list[str]:
        return []

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        # An MXFP4 checkpoint names its own method, which vLLM would pick over --quantization zelmor.
        if user_quant == QUANTIZATION_NAME and isinstance(hf_quant_cfg, dict) and \
                hf_quant_cfg.get("quant_method") in MXFP4_METHODS:
            return QUANTIZATION_NAME
        return None

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> ZelmorConfig:
        if config.get("quant_method") in MXFP4_METHODS:
            # The checkpoint's own quantization_config; settings come from --hf-overrides (maybe_update_config).
            return cls(mxfp4_checkpoint=True)
        return cls(parse_settings(config))

    @classmethod
    def from_config_dict_json(cls, text: str) -> ZelmorConfig:
        return cls(parse_settings_json(text))

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        self.model, self.revision = model_name, revision
        path = os.path.join(model_name, "config.json")
        if os.path.isfile(path):
            with open(path) as f:
                config = json.load(f)
        elif hf_config is not None:
            config = hf_config.to_dict()
        else:
            config = {}
        self.host_config = check_family(config)
        if self.mxfp4_checkpoint:
            if self.host_config.family != "gpt_oss":
                raise UnsupportedSetting(f"zelmor: MXFP4 experts are read for gpt_oss checkpoints only, not "
                                         f"{self.host_config.family}")
            # vLLM reads a checkpoint's quantization_config and leaves the override out: it is on hf_config.
            text = getattr(hf_config, "quantization_config_dict_json", None)
            if text is not None:
                self.settings = parse_settings_json(text)
        elif self.settings.mxfp4_native:
            raise UnsupportedSetting("zelmor: mxfp4_native needs a checkpoint whose experts are MXFP4 "
                                     "(quantization_config quant_method mxfp4)")
        group = expert_group_size(self.settings, self.host_config)
        if self.mxfp4_checkpoint and self.settings.group_size is not None:
            fitted = expert_group_size(replace(self.settings, group_size=None), self.host_config)
            if group != fitted:  # the engine reads MXFP4 blocks at the size their widths take
                raise UnsupportedSetting(f"zelmor: the experts of an MXFP4 checkpoint are read at group size "
                                         f"{fitted} (their widths), not group_size {group}")
        # Every process vLLM starts reads the same settings: the engine's group size is fixed here, once.
        self.settings = replace(self.settings, group_size=group)

    def get_quant_method(self, layer: torch.nn.Module, prefix: str):
        if isinstance(layer, LinearBase):
            if self.host_config is not None and self.host_config.shared_intermediate_size > 0 and \
                    any(f".{name}." in prefix for name in SHARED_EXPERT_MODULES):
                from .moe_method import SharedExpertLinearMethod  # noqa: PLC0415

                return SharedExpertLinearMethod()
            return UnquantizedLinearMethod()
        if isinstance(layer, RoutedExperts):
            from .moe_method import ZelmorMoEMethod  # noqa: PLC0415

            return ZelmorMoEMethod(layer.moe_config, self, prefix)
        return None
