"""Sampling defaults from a model's generation_config.json, read as
transformers reads it; arguments override them."""
import json

import pytest
from host_models import small_synthetic_model

from zelmor_host.model_config import UnsupportedModel
from zelmor_host.sampling import GREEDY, sampling_defaults

DEFAULTS = [
    ({}, GREEDY),
    ({"do_sample": False, "temperature": 0.6, "top_k": 20}, GREEDY),  # transformers: greedy without do_sample
    ({"do_sample": True}, {"temperature": 1.0, "top_k": 50, "top_p": 1.0, "min_p": 0.0, "repeat_penalty": 1.0}),
    ({"do_sample": True, "temperature": 0.6, "top_k": 20, "top_p": 0.95, "min_p": 0.05, "repetition_penalty": 1.1},
     {"temperature": 0.6, "top_k": 20, "top_p": 0.95, "min_p": 0.05, "repeat_penalty": 1.1}),
    ({"do_sample": True, "top_k": None, "temperature": None}, {**GREEDY, "temperature": 1.0}),  # null: filter off
    ({"repetition_penalty": 1.2}, {**GREEDY, "repeat_penalty": 1.2}),
]


@pytest.mark.parametrize("generation,want", DEFAULTS,
                         ids=["absent", "no_do_sample", "transformers_defaults", "all_set", "nulls", "penalty_only"])
def test_generation_config_defaults(generation, want):
    assert sampling_defaults(generation) == want


@pytest.mark.parametrize("generation,message", [
    ({"do_sample": True, "temperature": -1}, "generation_config.json: temperature must be a finite number >= 0, got -1"),
    ({"do_sample": True, "top_k": "20"}, "generation_config.json: top_k must be an integer >= 0 (0: no limit), got '20'"),
    ({"repetition_penalty": 0}, "generation_config.json: repetition_penalty must be a finite number > 0 (1: off), got 0"),
])
def test_bad_generation_config_values_name_the_key(generation, message):
    with pytest.raises(UnsupportedModel) as e:
        sampling_defaults(generation)
    assert str(e.value) == message


def test_generate_samples_with_the_model_defaults_and_arguments_override(tmp_path):
    from zelmor_host import Model

    path = small_synthetic_model(tmp_path)
    (tmp_path / "generation_config.json").write_text(json.dumps({"do_sample": True, "temperature": 1.5,
                                                                 "top_k": 40}))
    with Model.from_pretrained(path, threads=2, max_seq=128) as m:
        assert m.sampling_defaults == {**GREEDY, "temperature": 1.5, "top_k": 40}
        by_default = m.generate("the quick", max_tokens=24, seed=3, stop_ids=[]).ids
        assert by_default == m.generate("the quick", max_tokens=24, seed=3, stop_ids=[], temperature=1.5, top_k=40,
                                        top_p=1.0).ids
        greedy = m.generate("the quick", max_tokens=24, seed=3, stop_ids=[], temperature=0.0).ids
        assert greedy != by_default
