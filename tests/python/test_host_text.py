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
