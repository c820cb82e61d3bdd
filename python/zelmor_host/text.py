"""Text side of a model directory: `tokenizer.json`, the stop ids of
`generation_config.json` / `config.json` / `tokenizer_config.json`, and the
chat template rendered with jinja2 in a sandbox (the template comes with the
model, so it must not reach Python internals)."""

from __future__ import annotations

import json
import os

from .model_config import UnsupportedModel


def _json(path):
    if not os.path.exists(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError) as e:
        raise UnsupportedModel(f"cannot read {path}: {e}") from None
    return value if isinstance(value, dict) else {}


def _token_text(value):
    # tokenizer_config.json writes special tokens as strings or as AddedToken dicts.
    if isinstance(value, dict):
        return value.get("content")
    return value if isinstance(value, str) else None


def _ids(value):
    if value is None:
        return []
    return [int(v) for v in (value if isinstance(value, list) else [value])]


class ModelText:
    def __init__(self, model_dir):
        from tokenizers import Tokenizer  # noqa: PLC0415

        self.tokenizer_path = os.path.join(model_dir, "tokenizer.json")
        if not os.path.exists(self.tokenizer_path):
            raise UnsupportedModel(f"missing tokenizer: no tokenizer.json in {model_dir}")
        try:
            self.tokenizer = Tokenizer.from_file(self.tokenizer_path)
        except Exception as e:  # noqa: BLE001  (the library raises a bare Exception)
            raise UnsupportedModel(f"cannot load {self.tokenizer_path}: {e}") from None
        self.tokenizer_config = _json(os.path.join(model_dir, "tokenizer_config.json"))
        generation = _json(os.path.join(model_dir, "generation_config.json"))
        config = _json(os.path.join(model_dir, "config.json"))
        config = config.get("text_config", config) if isinstance(config.get("text_config"), dict) else config

        stops = _ids(generation.get("eos_token_id"))
        if not stops:
            stops = _ids(config.get("eos_token_id"))
        eos = _token_text(self.tokenizer_config.get("eos_token"))
        if eos is not None and self.tokenizer.token_to_id(eos) is not None:
            stops.append(self.tokenizer.token_to_id(eos))
        self.stop_ids = sorted(set(stops))
        self.bos_token = _token_text(self.tokenizer_config.get("bos_token"))
        self.eos_token = eos
        self.chat_template = self._template(model_dir)

    def _template(self, model_dir):
        t = self.tokenizer_config.get("chat_template")
        if isinstance(t, list):  # named templates: the "default" one
            t = next((x.get("template") for x in t if isinstance(x, dict) and x.get("name") == "default"), None)
        if t is None:
            path = os.path.join(model_dir, "chat_template.jinja")
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    t = f.read()
        return t

    def encode(self, text, add_special_tokens=True):
        return self.tokenizer.encode(text, add_special_tokens=add_special_tokens).ids

    def decode(self, ids):
        return self.tokenizer.decode(list(ids), skip_special_tokens=True)

    def render_chat(self, messages, add_generation_prompt=True):
        """The chat template applied to `messages` (a list of {"role", "content"})."""
        if not self.chat_template:
            raise UnsupportedModel("the model has no chat template (tokenizer_config.json chat_template)")
        from jinja2 import TemplateError  # noqa: PLC0415
        from jinja2.sandbox import ImmutableSandboxedEnvironment  # noqa: PLC0415

        def raise_exception(message):
            raise TemplateError(message)

        env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
        env.globals["raise_exception"] = raise_exception
        try:
            return env.from_string(self.chat_template).render(
                messages=messages, add_generation_prompt=add_generation_prompt,
                bos_token=self.bos_token or "", eos_token=self.eos_token or "")
        except TemplateError as e:
            raise UnsupportedModel(f"chat template failed: {e}") from None

    def encode_chat(self, messages):
        # The template writes the special tokens itself.
        return self.encode(self.render_chat(messages), add_special_tokens=False)
