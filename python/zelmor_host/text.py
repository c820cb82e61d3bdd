"""Text side of a model directory: `tokenizer.json`, the stop ids of
`generation_config.json` / `config.json` / `tokenizer_config.json`, and the
chat template rendered as transformers renders it (`chat_template.jinja`
first, loop controls, its `tojson`, `strftime_now`, the special tokens) in a
jinja2 sandbox. The template comes with the model: it must not reach Python
internals, and its run is bounded in steps and time."""

from __future__ import annotations

import json
import os
import sys
import time
from collections.abc import Iterable
from datetime import datetime
from types import FrameType
from typing import Any

from .model_config import UnsupportedModel
from .model_dir import read_json, read_text

# Named special tokens a template sees (bos_token, eos_token, ...), as transformers passes them.
SPECIAL_TOKENS = ("bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token")
# Names a message's reasoning may come under; templates read the first (gpt-oss ones read "thinking").
_REASONING_FIELDS = ("reasoning_content", "thinking", "reasoning")

# A render runs at most this many template lines and seconds.
MAX_TEMPLATE_STEPS = 2_000_000
MAX_TEMPLATE_SECONDS = 10.0
# Largest string or list a template may build with `*` (and largest power with `**`).
_MAX_PRODUCT = 1 << 20


def _token_text(value: object) -> str | None:
    # tokenizer_config.json writes special tokens as strings or as AddedToken dicts.
    if isinstance(value, dict):
        value = value.get("content")
    return value if isinstance(value, str) else None


def _ids(value: object, where: str) -> list[int]:
    """Stop ids from a config value: an int or a list of ints. An id past the
    vocabulary is allowed (transformers only warns): it is never sampled."""
    if value is None:
        return []
    values = value if isinstance(value, list) else [value]
    for v in values:
        if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < 2 ** 64:
            raise UnsupportedModel(f"{where}: eos_token_id must be token ids (integers from 0 to 2^64 - 1), "
                                   f"got {value!r}")
    return list(values)


def check_config_stop_ids(config: dict[str, Any]) -> None:
    """eos_token_id of a config.json (or its text_config) is a token id or a list of them."""
    inner: Any = config.get("text_config") if isinstance(config.get("text_config"), dict) else config
    _ids(inner.get("eos_token_id"), "config.json")


class _TemplateBudget:
    """Counts the template's own lines through a trace function and stops a
    render that runs too long (a loop of 1e10 steps, say)."""

    def __init__(self) -> None:
        self.steps = 0
        self.deadline = time.monotonic() + MAX_TEMPLATE_SECONDS

    def _line(self, frame: FrameType, event: str, arg: object) -> Any:
        if event == "line":
            self.steps += 1
            if self.steps > MAX_TEMPLATE_STEPS or (self.steps & 1023 == 0 and time.monotonic() > self.deadline):
                raise _TemplateTooLong()
        return self._line

    def trace(self, frame: FrameType, event: str, arg: object) -> Any:
        # Only frames compiled from the template are counted; jinja's runtime runs untraced.
        if event == "call" and frame.f_code.co_filename == "<template>":
            return self._line
        return None


class _TemplateTooLong(Exception):
    pass


def _environment() -> Any:
    import jinja2  # noqa: PLC0415
    from jinja2.ext import loopcontrols  # noqa: PLC0415
    from jinja2.sandbox import ImmutableSandboxedEnvironment  # noqa: PLC0415

    class Environment(ImmutableSandboxedEnvironment):
        intercepted_binops = frozenset(["*", "**"])

        def call_binop(self, context: Any, operator: str, left: Any, right: Any) -> Any:
            if operator == "*":
                for seq, n in ((left, right), (right, left)):
                    if isinstance(seq, (str, list, tuple)) and isinstance(n, int) and len(seq) * n > _MAX_PRODUCT:
                        raise jinja2.exceptions.TemplateError("template builds a sequence that is too long")
            elif isinstance(right, (int, float)) and abs(right) > 1024:
                raise jinja2.exceptions.TemplateError("template raises to a power that is too large")
            return super().call_binop(context, operator, left, right)

    def raise_exception(message: str) -> None:
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x: Any, ensure_ascii: bool = False, indent: int | None = None,
               separators: tuple[str, str] | None = None, sort_keys: bool = False) -> str:
        # transformers' filter: plain json.dumps, no HTML escaping
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def strftime_now(format: str) -> str:
        return datetime.now().strftime(format)

    class TemplateNamespace(jinja2.utils.Namespace):
        # no underscore attributes: nothing reaches CPython internals
        def __init__(*args: Any, **kwargs: Any) -> None:
            self, args = args[0], args[1:]
            attrs = dict(*args, **kwargs)
            for name in attrs:
                TemplateNamespace._check(name)
            jinja2.utils.Namespace.__init__(self, attrs)

        def __setitem__(self, name: str, value: Any) -> None:
            TemplateNamespace._check(name)
            jinja2.utils.Namespace.__setitem__(self, name, value)

        @staticmethod
        def _check(name: object) -> None:
            if isinstance(name, str) and name.startswith("_"):
                raise jinja2.exceptions.SecurityError(f"namespace attribute {name!r} is not allowed")

    env = Environment(trim_blocks=True, lstrip_blocks=True, extensions=[loopcontrols])
    env.filters["tojson"] = tojson
    env.globals.update(raise_exception=raise_exception, strftime_now=strftime_now, namespace=TemplateNamespace,
                       dict=lambda *a, **k: dict(*a, **k))
    return env


def _plain(value: Any) -> Any:
    """What the template sees: plain JSON-like data only."""
    if value is None or type(value) in (str, int, float, bool):
        return value
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, int):
        return int.__int__(value)
    if isinstance(value, float):
        return float.__float__(value)
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    return f"<{type(value).__name__}>"


def normalize_messages(messages: Any) -> list[dict[str, Any]]:
    """Messages as transformers hands them to a template: dicts without
    None values, reasoning under each of its names."""
    if not isinstance(messages, (list, tuple)) or not messages:
        raise ValueError("messages must be a non-empty list of {'role': ..., 'content': ...} dicts")
    out = []
    for m in messages:
        if not isinstance(m, dict):
            raise ValueError(f"a chat message must be a dict, got {type(m).__name__}")
        m = _plain({k: v for k, v in m.items() if v is not None})
        reasoning = next((m[k] for k in _REASONING_FIELDS if m.get(k) is not None), None)
        if reasoning is not None:
            m = {"thinking": reasoning, **m, "reasoning_content": reasoning}
        out.append(m)
    return out


class ModelText:
    def __init__(self, model_dir: str) -> None:
        from tokenizers import Tokenizer  # noqa: PLC0415

        self.tokenizer_path = os.path.join(model_dir, "tokenizer.json")
        if not os.path.lexists(self.tokenizer_path):
            raise UnsupportedModel(f"missing tokenizer: no tokenizer.json in {model_dir}")
        text = read_text(self.tokenizer_path)
        try:
            self.tokenizer = Tokenizer.from_str(text)
        except Exception as e:  # noqa: BLE001  (the library raises a bare Exception)
            raise UnsupportedModel(f"cannot load {self.tokenizer_path}: {e}") from None
        self.tokenizer_config = read_json(os.path.join(model_dir, "tokenizer_config.json"))
        generation = read_json(os.path.join(model_dir, "generation_config.json"))
        self.generation_config = generation
        config = read_json(os.path.join(model_dir, "config.json"))
        config = config.get("text_config", config) if isinstance(config.get("text_config"), dict) else config

        stops = _ids(generation.get("eos_token_id"), "generation_config.json")
        if not stops:
            stops = _ids(config.get("eos_token_id"), "config.json")
        self.special_tokens = {k: t for k in SPECIAL_TOKENS
                               if (t := _token_text(self.tokenizer_config.get(k))) is not None}
        eos = self.special_tokens.get("eos_token")
        eos_id = self.tokenizer.token_to_id(eos) if eos is not None else None
        if eos_id is not None:
            stops.append(eos_id)
        self.stop_ids = sorted(set(stops))
        self.bos_token = self.special_tokens.get("bos_token")
        self.eos_token = eos
        self.chat_template = self._template(model_dir)
        self._compiled: Any = None

    def _template(self, model_dir: str) -> str | None:
        # transformers prefers the .jinja file to the template inside tokenizer_config.json.
        path = os.path.join(model_dir, "chat_template.jinja")
        if os.path.lexists(path):
            return read_text(path)
        t = self.tokenizer_config.get("chat_template")
        if isinstance(t, list):  # named templates: the "default" one
            t = next((x.get("template") for x in t if isinstance(x, dict) and x.get("name") == "default"), None)
        return t if isinstance(t, str) else None

    def encode(self, text: str, add_special_tokens: bool = True) -> list[int]:
        return self.tokenizer.encode(text, add_special_tokens=add_special_tokens).ids

    def decode(self, ids: Iterable[int]) -> str:
        return self.tokenizer.decode(list(ids), skip_special_tokens=True)

    def render_chat(self, messages: Any, add_generation_prompt: bool = True, **template_kwargs: Any) -> str:
        """The chat template applied to `messages` (a list of {"role", "content"}),
        as transformers' apply_chat_template(..., tokenize=False) renders it."""
        if not self.chat_template:
            raise UnsupportedModel("the model has no chat template (chat_template.jinja or tokenizer_config.json)")
        import jinja2  # noqa: PLC0415

        messages = normalize_messages(messages)
        try:
            if self._compiled is None:
                self._compiled = _environment().from_string(self.chat_template)
            kwargs = {**self.special_tokens, **_plain(template_kwargs)}
            budget = _TemplateBudget()
            previous = sys.gettrace()
            sys.settrace(budget.trace)
            try:
                text: str = self._compiled.render(messages=messages, tools=None, documents=None,
                                                  add_generation_prompt=add_generation_prompt, **kwargs)
                return text
            finally:
                sys.settrace(previous)
        except _TemplateTooLong:
            raise UnsupportedModel(f"chat template failed: ran past {MAX_TEMPLATE_STEPS} steps or "
                                   f"{MAX_TEMPLATE_SECONDS:.0f}s") from None
        except (jinja2.TemplateError, ArithmeticError, TypeError, ValueError, LookupError, AttributeError,
                MemoryError, RecursionError) as e:
            first = str(e).splitlines()[0] if str(e) else type(e).__name__
            raise UnsupportedModel(f"chat template failed: {first}") from None

    def check_chat_template(self, system: str | None = None) -> None:
        """Renders a small conversation, so a broken template fails before any cache is built."""
        head = [{"role": "system", "content": system}] if system is not None else []
        self.render_chat(head + [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello."},
                                 {"role": "user", "content": "Hi"}])

    def encode_chat(self, messages: Any) -> list[int]:
        # The template writes the special tokens itself.
        return self.encode(self.render_chat(messages), add_special_tokens=False)
