"""config.json of each supported family read into per-layer graph settings,
from configs written by transformers itself, and the refusals."""
import json
import math

import pytest

import zelmor
from host_models import SMALL, hf_config

from zelmor_host.model_config import (SCORING_SIGMOID, SCORING_SOFTMAX, SCORING_TOPK_SOFTMAX, UnsupportedModel,
                                      load_model_config, parse_model_config)

def hf_dict(family, **kw):
    return json.loads(hf_config(family, **kw).to_json_string(use_diff=False))


# expected attributes per family, on the shared tiny shapes ("gqa.x" / "rope.x": of those records)
FAMILIES = {
    "qwen3_moe": {"attention": ["gqa"] * 4, "mlp": ["moe"] * 4, "scoring_func": SCORING_SOFTMAX, "topk": 2,
                  "num_experts": 8, "gqa.qk_norm": True},
    "qwen2_moe": {"shared_intermediate_size": 64, "shared_gate": True, "norm_topk_prob": False,
                  "gqa.attention_bias": True},
    "qwen3_next": {"attention": ["linear", "linear", "linear", "gqa"], "norm_bias_one": True, "gqa.qk_norm": True,
                   "rope.dim": 4},  # partial rotary 0.25
    # mrope of text positions is plain partial rope; the router renormalises whatever the config says
    "qwen3_5_moe": {"attention": ["linear", "gqa", "linear", "gqa"], "mlp": ["moe"] * 4, "norm_bias_one": True,
                    "prefix": "model.language_model", "norm_topk_prob": True, "shared_intermediate_size": 64,
                    "shared_gate": True, "gqa.qk_norm": True, "gqa.gated": True, "rope.dim": 8, "rope.theta": 5e4,
                    "linear.dk": 16, "linear.dv": 8, "linear.kernel_dim": 3},
    # the full-attention layers (no sliding window) take no rope
    "exaone_moe": {"mlp": ["moe", "dense", "moe", "moe"], "sliding_window": [8, 0, 8, 0], "no_rope": [1, 3],
                   "scoring_func": SCORING_SIGMOID, "e_score_correction": True, "n_group": 2, "topk_group": 1,
                   "routed_scaling_factor": 2.0, "shared_intermediate_size": 32, "gqa.qk_norm": True},
    "deepseek_v2": dict(attention=["mla"] * 4, mlp=["dense", "moe", "moe", "moe"], shared_intermediate_size=64,
                        scoring_func=SCORING_SOFTMAX, n_group=1),
    "deepseek_v3": dict(scoring_func=SCORING_SIGMOID, e_score_correction=True, n_group=2, topk_group=1,
                        topk_method="noaux_tc", routed_scaling_factor=2.5),
    "mixtral": dict(num_experts=8, norm_topk_prob=True, sliding_window=[0] * 4),
    "gpt_oss": {"scoring_func": SCORING_TOPK_SOFTMAX, "router_bias": True, "sliding_window": [8, 0, 8, 0],
                "gqa.sinks": True, "gqa.attention_bias": True},
    "glm4_moe": {"scoring_func": SCORING_SIGMOID, "e_score_correction": True, "n_group": 2, "topk_group": 1,
                 "routed_scaling_factor": 2.5, "mlp": ["dense", "moe", "moe", "moe"], "shared_intermediate_size": 32,
                 "shared_gate": False, "gqa.qk_norm": True, "gqa.attention_bias": True, "rope.dim": 8},
    "dots1": {"scoring_func": SCORING_SIGMOID, "e_score_correction": True, "routed_scaling_factor": 2.0,
              "sliding_window": [8, 0, 8, 0], "gqa.qk_norm": True, "gqa.attention_bias": True,
              "shared_intermediate_size": 32},
    "qwen3_vl_moe": {"prefix": "model.language_model", "mlp": ["moe", "moe", "dense", "moe"],
                     "norm_topk_prob": True, "gqa.qk_norm": True},
    "minimax_m2": {"scoring_func": SCORING_SIGMOID, "e_score_correction": True, "n_group": 1,
                   "norm_topk_prob": True, "gqa.qk_norm": True, "gqa.qk_norm_whole": True, "rope.dim": 8},
    "ernie4_5_moe": {"mlp": ["dense", "moe", "moe", "dense"], "scoring_func": SCORING_SOFTMAX,
                     "e_score_correction": True, "shared_intermediate_size": 32, "gqa.rope_interleaved": True,
                     "gqa.qk_norm": False, "tie_word_embeddings": True},
    "hunyuan_v1_moe": {"shared_intermediate_size": 32, "gqa.qk_norm": True, "gqa.qk_norm_after_rope": True,
                       "gqa.q_norm_name": "query_layernorm", "gqa.attention_bias": True,
                       "rope.theta": pytest.approx(1e4 * 1000 ** (16 / 14))},
    "olmoe": {"gqa.qk_norm": True, "gqa.qk_norm_whole": True, "norm_topk_prob": True, "shared_intermediate_size": 0},
    "glm4v_moe": {"prefix": "model.language_model", "scoring_func": SCORING_SIGMOID, "e_score_correction": True,
                  "mlp": ["dense", "moe", "moe", "moe"], "shared_intermediate_size": 32, "gqa.qk_norm": False,
                  "gqa.attention_bias": True, "rope.dim": 8},
    "solar_open": {"mlp": ["moe"] * 4, "scoring_func": SCORING_SIGMOID, "e_score_correction": True, "n_group": 2,
                   "routed_scaling_factor": 2.0, "norm_topk_prob": False, "shared_intermediate_size": 32,
                   "gqa.attention_bias": True},
    "sarvam_mla": dict(attention=["mla"] * 4, mlp=["dense", "moe", "moe", "moe"], scoring_func=SCORING_SIGMOID,
                       e_score_correction=True, shared_intermediate_size=32, routed_scaling_factor=2.0,
                       **{"mla.q_lora_rank": 0, "rope.kind": "yarn", "rope.factor": 4.0,
                          "mla.sm_scale": pytest.approx(24 ** -0.5 * (0.1 * math.log(4.0) + 1) ** 2)}),
    "kimi_k25": dict(attention=["mla"] * 4, mlp=["dense", "moe", "moe", "moe"], prefix="language_model.model",
                     lm_head="language_model.lm_head.weight", tie_word_embeddings=False, n_group=2,
                     scoring_func=SCORING_SIGMOID, routed_scaling_factor=2.5),
    "glm4_moe_lite": dict(attention=["mla"] * 4, mlp=["dense", "moe", "dense", "moe"], scoring_func=SCORING_SIGMOID,
                          e_score_correction=True, n_group=2, topk_group=1, routed_scaling_factor=1.8,
                          shared_intermediate_size=32),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_family_maps_onto_the_graph(family):
    expected = FAMILIES[family]
    c = parse_model_config(hf_dict(family))
    assert c.family == family and c.hidden_size == 64 and c.num_layers == 4 and c.vocab_size == 512
    for key, value in expected.items():
        record, _, attr = key.rpartition(".")
        assert getattr(getattr(c, record) if record else c, attr) == value, key
    if c.mla:
        assert c.rope.dim == c.mla.qk_rope_dim
        assert "mla.sm_scale" in expected or c.mla.sm_scale == pytest.approx(24 ** -0.5)
    else:
        assert c.gqa.num_heads == 4 and c.gqa.num_kv_heads == 2
        for attr in ("qk_norm", "sinks", "attention_bias", "qk_norm_whole", "qk_norm_after_rope", "rope_interleaved"):
            assert getattr(c.gqa, attr) == expected.get(f"gqa.{attr}", False), attr
        assert c.rope.dim == expected.get("rope.dim", c.gqa.head_dim)


def test_text_config_wrapper_and_old_rope_keys():
    inner = {**SMALL, "model_type": "qwen3_moe", "num_experts": 4, "num_experts_per_tok": 2,
             "moe_intermediate_size": 32, "rope_theta": 5e5, "rope_scaling": {"type": "linear", "factor": 4.0}}
    c = parse_model_config({"model_type": "qwen3_vl_moe", "hidden_size": 999, "text_config": inner})
    assert c.hidden_size == 64 and c.rope.kind == "linear" and c.rope.factor == 4.0 and c.rope.theta == 5e5


def test_exaone_without_a_window_rotates_every_layer():
    c = parse_model_config({**hf_dict("exaone_moe"), "sliding_window": None, "layer_types": ["full_attention"] * 4})
    assert c.no_rope == [] and c.sliding_window == [0] * 4


def test_rope_keys_inside_rope_parameters_win():
    # transformers 5 saves partial_rotary_factor only inside rope_parameters.
    d = hf_dict("qwen3_next", rope_parameters={"rope_type": "default", "rope_theta": 5e4, "partial_rotary_factor": 0.5})
    assert "partial_rotary_factor" in d["rope_parameters"]
    c = parse_model_config(d)
    assert c.rope.dim == 8 and c.rope.theta == 5e4
    d.update(partial_rotary_factor=0.25, rope_theta=1.0)  # older top-level keys lose to the nested ones
    assert parse_model_config(d).rope.dim == 8
    del d["rope_parameters"]
    c = parse_model_config(d)
    assert c.rope.dim == 4 and c.rope.theta == 1.0


def test_sarvam_legacy_deepseek_yarn_reads_as_yarn():
    cfg = hf_dict("sarvam_mla")
    cfg.pop("rope_parameters")
    cfg["rope_scaling"] = {"type": "deepseek_yarn", "factor": 4.0, "original_max_position_embeddings": 64,
                           "mscale": 1.0, "mscale_all_dim": 1.0, "beta_fast": 32, "beta_slow": 1}
    assert parse_model_config(cfg).rope == parse_model_config(hf_dict("sarvam_mla")).rope


def test_deepseek_yarn_folds_mscale_into_the_score_scale():
    rope = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 40.0, "original_max_position_embeddings": 64,
            "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0}
    c = parse_model_config(hf_dict("deepseek_v3", rope_parameters=rope, max_position_embeddings=2560))
    m = 0.1 * 1.0 * __import__("math").log(40.0) + 1.0
    assert c.rope.kind == "yarn" and c.mla.sm_scale == pytest.approx(24 ** -0.5 * m * m)


REFUSED = [
    ({"model_type": "llama"}, "unsupported model family 'llama'"),
    ({**SMALL, "model_type": "olmoe", "num_experts": 4, "num_experts_per_tok": 2, "clip_qkv": 8.0}, "clip_qkv"),
    ({**SMALL, "model_type": "ernie4_5_moe", "moe_num_experts": 4, "moe_k": 2, "use_bias": True}, "use_bias"),
    ({**SMALL, "model_type": "hunyuan_v1_moe", "num_experts": [4, 4, 4, 4], "moe_topk": 2}, "per-layer num_experts"),
    ({**SMALL, "model_type": "hunyuan_v1_moe", "num_experts": 4, "moe_topk": 2,
      "rope_parameters": {"rope_type": "dynamic", "factor": 2.0}}, "rope scaling 'dynamic'"),
    ({**SMALL, "model_type": "qwen3_moe", "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 2},
     "decoder_sparse_step=2"),
    ({**SMALL, "model_type": "mixtral", "num_local_experts": 4, "num_experts_per_tok": 2, "intermediate_size": 32,
      "rope_scaling": {"rope_type": "dynamic", "factor": 2.0}}, "rope scaling 'dynamic' is not supported"),
    ({**SMALL, "model_type": "mixtral", "hidden_act": "gelu"}, "hidden_act 'gelu'"),
    ({**SMALL, "model_type": "deepseek_v3", "rope_interleave": False, "qk_rope_head_dim": 8}, "rope_interleave"),
    ({**SMALL, "model_type": "deepseek_v3", "topk_method": "greedy", "qk_rope_head_dim": 8, "qk_nope_head_dim": 8,
      "kv_lora_rank": 16, "v_head_dim": 8, "n_routed_experts": 4, "moe_intermediate_size": 8,
      "num_experts_per_tok": 2}, "topk_method 'greedy'"),
    ({**SMALL, "model_type": "glm4_moe_lite", "qk_rope_head_dim": 8, "qk_nope_head_dim": 8, "rope_parameters": {
        "rope_type": "default", "rope_theta": 1e4, "partial_rotary_factor": 0.5}}, "partial_rotary_factor"),
    ({**SMALL, "model_type": "glm4_moe_lite", "qk_rope_head_dim": 8, "qk_nope_head_dim": 8, "kv_lora_rank": 16,
      "v_head_dim": 8, "n_routed_experts": 4, "moe_intermediate_size": 8, "num_experts_per_tok": 2,
      "mlp_layer_types": ["sparse"] * 3}, "mlp_layer_types must list"),
    ({**SMALL, "model_type": "qwen3_moe", "num_experts": 4}, "missing num_experts_per_tok"),
    ({**SMALL, "model_type": "exaone_moe", "num_experts": 4, "num_experts_per_tok": 2, "sliding_window": 8},
     "sliding_window without layer_types"),
    ({**SMALL, "model_type": "exaone_moe", "num_experts": 4, "num_experts_per_tok": 2, "first_k_dense_replace": 1,
      "mlp_layer_types": ["sparse", "dense", "sparse", "sparse"]}, "marks layer 0 sparse below first_k_dense_replace=1"),
    ([1, 2], "not a JSON object"),
]


@pytest.mark.parametrize("cfg,message", REFUSED, ids=[m.split()[0] + str(i) for i, (_, m) in enumerate(REFUSED)])
def test_refusals_name_what_is_missing(cfg, message):
    with pytest.raises(UnsupportedModel, match=message.replace("(", r"\(")):
        parse_model_config(cfg)


def _rope_key(d, key, value):
    """`key` set wherever the config keeps rotary keys (the nested ones win)."""
    d = {**d, key: value} if key != "alpha" else dict(d)
    for where in ("rope_scaling", "rope_parameters"):
        if isinstance(d.get(where), dict):
            d[where] = {**d[where], key: value}
    return d


# Values that would run as another model, or fail with words that name no
# key, are refused naming the key (the MoE placement keys by the module's reader).
OUT_OF_RANGE = [
    ("deepseek_v3", lambda d: {**d, "n_group": -1}, "n_group must be a non-negative integer, got -1"),
    ("deepseek_v3", lambda d: {**d, "kv_lora_rank": 0}, "kv_lora_rank must be a positive integer, got 0"),
    ("deepseek_v3", lambda d: {**d, "first_k_dense_replace": 100}, "first_k_dense_replace=100 exceeds num_hidden_layers=4"),
    ("glm4_moe", lambda d: _rope_key(d, "partial_rotary_factor", 1.5),
     "partial_rotary_factor must be a number above 0 and at most 1, got 1.5"),
    ("hunyuan_v1_moe", lambda d: _rope_key(d, "alpha", -1), "rope_scaling.alpha must be a number above 0, got -1"),
    ("qwen3_moe", lambda d: {**d, "rms_norm_eps": -1}, "rms_norm_eps must be a number above 0, got -1"),
    ("qwen3_moe", lambda d: {**d, "decoder_sparse_step": 0}, "decoder_sparse_step must be a positive integer, got 0"),
    ("ernie4_5_moe", lambda d: {**d, "moe_layer_interval": 0}, "moe_layer_interval must be an integer of 1 or more, got 0"),
    ("mixtral", lambda d: {**d, "max_position_embeddings": 0}, "max_position_embeddings must be a positive integer, got 0"),
    ("qwen3_moe", lambda d: {**d, "num_attention_heads": 0}, "num_attention_heads must be a positive integer, got 0"),
    ("qwen3_next", lambda d: {**d, "full_attention_interval": 0, "layer_types": None},
     "full_attention_interval must be a positive integer, got 0"),
]


@pytest.mark.parametrize("family,change,message", OUT_OF_RANGE, ids=[m.split()[0] for _, _, m in OUT_OF_RANGE])
def test_values_out_of_range_name_their_key(family, change, message):
    with pytest.raises(UnsupportedModel) as e:
        parse_model_config(change(hf_dict(family)))
    assert message in str(e.value)


# Where MoE layers sit is read once, by the module: the host's per-layer MLP
# kinds are the engine's MoE layers for every family, including the layouts
# of ERNIE (start, interval, end) and of dense-only layer lists.
@pytest.mark.parametrize("family,extra", [(f, {}) for f in sorted(FAMILIES)] + [
    ("ernie4_5_moe", {"moe_layer_start_index": 2, "moe_layer_interval": 1, "moe_layer_end_index": 2}),
    ("qwen3_moe", {"mlp_only_layers": [0, 3]}),
    ("deepseek_v3", {"first_k_dense_replace": 3}),
])
def test_host_and_engine_agree_on_moe_layers(family, extra):
    d = {**hf_dict(family), **extra}
    c = parse_model_config(d)
    engine = zelmor.model_config(json.dumps(d))
    assert [i for i, k in enumerate(c.mlp) if k == "moe"] == engine["moe_layers"]
    assert [c.moe_layer_index(i) for i in engine["moe_layers"]] == list(range(len(engine["moe_layers"])))


def test_model_directory_errors(tmp_path):
    with pytest.raises(UnsupportedModel, match="not a model directory"):
        load_model_config(tmp_path / "absent")
    with pytest.raises(UnsupportedModel, match=r"no config.json"):
        load_model_config(tmp_path)
    (tmp_path / "config.json").write_text("{not json")
    with pytest.raises(UnsupportedModel, match="cannot read"):
        load_model_config(tmp_path)
