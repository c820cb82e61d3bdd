"""Tokenizer, stop ids and the chat template of a model directory."""
import json

import pytest
from host_models import write_tokenizer

from zelmor_host.model_config import UnsupportedModel
from zelmor_host.text import ModelText


def write(path, name, value):
    (path / name).write_text(json.dumps(value))


@pytest.mark.parametrize("generation,config,expected", [
    ({"eos_token_id": [5, 7]}, {"eos_token_id": 9}, {5, 7}),  # generation_config wins over config.json
    ({}, {"eos_token_id": 9}, {9}),
    ({}, {"text_config": {"eos_token_id": 11}}, {11}),
    (None, {}, set()),
], ids=["generation_config", "config", "text_config", "tokenizer_only"])
def test_stop_ids(tmp_path, generation, config, expected):
    tok = write_tokenizer(tmp_path)
    if generation is not None:
        write(tmp_path, "generation_config.json", generation)
    write(tmp_path, "config.json", config)
    text = ModelText(str(tmp_path))
    assert set(text.stop_ids) == expected | {tok.token_to_id("<|im_end|>")}


def test_encode_decode_and_chat(tmp_path):
    tok = write_tokenizer(tmp_path)
    text = ModelText(str(tmp_path))
    ids = text.encode("the quick brown fox")
    assert text.decode(ids) == "the quick brown fox"
    messages = [{"role": "user", "content": "hello world"}]
    rendered = text.render_chat(messages)
    assert rendered == "<|im_start|>user\nhello world<|im_end|>\n<|im_start|>assistant\n"
    ids = text.encode_chat(messages)
    assert ids[0] == tok.token_to_id("<|im_start|>") and ids.count(tok.token_to_id("<|im_end|>")) == 1


@pytest.mark.parametrize("template,message", [
    (None, "no chat template"),
    ("{{ raise_exception('only user turns') }}", "chat template failed: only user turns"),
    # The template comes with the model: the sandbox refuses a walk to Python internals.
    ("{{ ''.__class__.__mro__[1].__subclasses__() }}", "chat template failed"),
], ids=["missing", "raise_exception", "sandboxed"])
def test_chat_template_errors(tmp_path, template, message):
    write_tokenizer(tmp_path, chat_template=template)
    with pytest.raises(UnsupportedModel, match=message):
        ModelText(str(tmp_path)).render_chat([{"role": "user", "content": "x"}])


def test_missing_or_broken_tokenizer(tmp_path):
    with pytest.raises(UnsupportedModel, match="missing tokenizer: no tokenizer.json"):
        ModelText(str(tmp_path))
    (tmp_path / "tokenizer.json").write_text("{}")
    with pytest.raises(UnsupportedModel, match="cannot load"):
        ModelText(str(tmp_path))


# Templates that use what transformers' renderer adds to plain jinja2.
TRANSFORMERS_TEMPLATES = {
    "loop_controls": ("{% for m in messages %}{% if m['role'] == 'system' %}{% continue %}{% endif %}"
                      "{{ m['role'] }}:{{ m['content'] }};{% if loop.index > 2 %}{% break %}{% endif %}{% endfor %}"),
    "tojson": "{% for m in messages %}{{ m | tojson }}{{ m['content'] | tojson(indent=2) }}{% endfor %}",
    "special_tokens": "{{ bos_token }}{% for m in messages %}{{ m['content'] }}{{ eos_token }}{% endfor %}",
    "strftime_namespace": ("{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{% endfor %}"
                           "{{ ns.n }} {{ strftime_now('%Y') }} {{ dict(a=1) | tojson }}"),
    "reasoning": "{% for m in messages %}[{{ m.get('thinking', '') }}|{{ m.get('reasoning_content', '') }}]{% endfor %}"
                 "{% if add_generation_prompt %}<go>{% endif %}",
}
CONVERSATION = [{"role": "system", "content": "be <brief> & \"exact\""}, {"role": "user", "content": "héllo 🦊"},
                {"role": "assistant", "content": "hi", "reasoning_content": "think", "tool_calls": None},
                {"role": "user", "content": "again"}]


@pytest.mark.parametrize("name", sorted(TRANSFORMERS_TEMPLATES))
def test_chat_template_renders_as_transformers(tmp_path, name):
    from transformers import AutoTokenizer

    write_tokenizer(tmp_path, chat_template="{{ 'the tokenizer_config.json template loses' }}")
    cfg = json.loads((tmp_path / "tokenizer_config.json").read_text())
    cfg.update(bos_token="<|endoftext|>", tokenizer_class="PreTrainedTokenizerFast")
    write(tmp_path, "tokenizer_config.json", cfg)
    (tmp_path / "chat_template.jinja").write_text(TRANSFORMERS_TEMPLATES[name])  # preferred, as in transformers
    want = AutoTokenizer.from_pretrained(str(tmp_path)).apply_chat_template(CONVERSATION, tokenize=False,
                                                                             add_generation_prompt=True)
    assert ModelText(str(tmp_path)).render_chat(CONVERSATION) == want


@pytest.mark.parametrize("template,message", [
    ("{{ 1/0 }}", "division by zero"),
    ("{% for i in range(10**9) %}{% endfor %}", "chat template failed"),
    ("{% include 'other.jinja' %}", "chat template failed"),
    ("{{ 'x' * 10**8 }}", "too long"),
    # 1e10 steps: stopped by the step bound, not run to the end.
    ("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "ran past"),
], ids=["zero_division", "huge_range", "include", "huge_string", "endless"])
def test_chat_template_bounded(tmp_path, template, message):
    write_tokenizer(tmp_path, chat_template=template)
    with pytest.raises(UnsupportedModel, match=message):
        ModelText(str(tmp_path)).render_chat([{"role": "user", "content": "x"}])


@pytest.mark.parametrize("eos", [-1, 2 ** 70, {"id": 3}, [1, "2"], True], ids=["negative", "huge", "dict", "str", "bool"])
def test_bad_eos_token_id(tmp_path, eos):
    write_tokenizer(tmp_path)
    write(tmp_path, "config.json", {"eos_token_id": eos})
    with pytest.raises(UnsupportedModel, match="eos_token_id must be token ids"):
        ModelText(str(tmp_path))


@pytest.mark.parametrize("name", ["tokenizer.json", "tokenizer_config.json", "chat_template.jinja",
                                  "generation_config.json"])
@pytest.mark.parametrize("kind", ["fifo", "dir"])
def test_non_regular_files_refused(tmp_path, name, kind):
    import os

    write_tokenizer(tmp_path)
    path = tmp_path / name
    if path.exists():
        path.unlink()
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    with pytest.raises(UnsupportedModel, match="not a regular file"):
        ModelText(str(tmp_path))
