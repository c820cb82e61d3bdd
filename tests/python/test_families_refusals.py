"""What the engine and the host refuse, and that a refusal names what it
refused: routing configurations that disagree with the loaded model, a
declared shared expert the checkpoint lacks, expert layouts it does not know,
and families whose graph features the decode graph lacks."""

import numpy as np
import pytest
import transformers

import zelmor
from engine_models import Model
from safetensors_files import moe_tensors, tiny_config, write_model_dir

from zelmor_host.model_config import UnsupportedModel, load_model_config

# Families transformers has that the host refuses, with the feature named.
REFUSED_FAMILIES = {
    "llama4": "llama4_text: not supported: the decode graph lacks no-rope layers with attention temperature tuning, "
              "chunked attention, L2 q/k norm and routing that scales the expert input",
    "phimoe": "phimoe: not supported: the decode graph lacks LayerNorm (mean and bias) in place of RMSNorm and "
              "sparsemixer routing",
    "granitemoe": "granitemoe: not supported: the decode graph lacks its experts' fused input_linear/output_linear "
                  "tensors (the engine reads per-expert or gate_up_proj/down_proj experts)",
    "minimax": "minimax: not supported: the decode graph lacks lightning (linear) attention of MiniMax-Text-01",
    "qwen3_omni_moe": "qwen3_omni_moe: not supported: the decode graph lacks loading the thinker's experts beside "
                      "the talker's (the expert loader takes the first decoder's experts by name, here the talker's) "
                      "and reading thinker_config.text_config",
}


@pytest.mark.parametrize("family", sorted(REFUSED_FAMILIES))
def test_families_the_graph_cannot_run_are_refused_in_one_line(family, tmp_path):
    # The config.json transformers itself writes for the family.
    transformers.AutoConfig.for_model(family).save_pretrained(tmp_path)
    with pytest.raises(UnsupportedModel) as err:
        load_model_config(str(tmp_path))
    assert str(err.value) == REFUSED_FAMILIES[family]
    assert "\n" not in str(err.value)

H, E, LAYERS = 128, 8, 2


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return Model(tmp_path_factory.mktemp("routing"), hidden=H, inter=64, experts=E, top_k=2, layers=LAYERS)


@pytest.fixture(scope="module")
def engine(model):
    e = zelmor.ZelmorEngine()
    e.load(model.path, group_size=32)
    return e


GOOD = ("softmax", True, 2, E, H, LAYERS)


@pytest.mark.parametrize("args, kwargs, match", [
    (("softmax", True, 2, E, H // 2, LAYERS), {}, f"^hidden_size {H // 2} does not match the loaded model's hidden size {H}$"),
    (("softmax", True, 2, 2 * E, H, LAYERS), {}, f"^n_experts {2 * E} does not match the loaded model's {E} routed experts$"),
    (("softmax", True, 2, 2**32, H, LAYERS), {}, "^n_experts 4294967296 does not match"),
    (("softmax", True, 2, E, H, LAYERS + 1), {}, f"^num_moe_layers {LAYERS + 1} exceeds the {LAYERS} MoE layers loaded$"),
    (("softmax", True, 2**63, E, H, LAYERS), {}, f"^topk 9223372036854775808 exceeds n_experts {E}$"),
    (GOOD, {"n_group": 3, "topk_group": 1}, f"^n_group 3 does not divide n_experts {E}$"),
    (GOOD, {"n_group": 2, "topk_group": 0}, "^n_group 2 and topk_group 0 need 1 <= topk_group <= n_group$"),
], ids=["half hidden", "double experts", "2**32 experts", "extra layer", "2**63 topk", "groups", "topk_group 0"])
def test_disagreeing_routing_config_is_refused_and_nothing_changes(model, engine, args, kwargs, match):
    rng = np.random.default_rng(3)
    gate = rng.standard_normal((E, H)).astype(np.float32).view(np.uint32) >> 16
    engine.set_routing_config(*GOOD)
    engine.set_routing_weights(0, gate.astype(np.uint16).tobytes())
    act = np.full(H, 0x3F80, np.uint16)
    before = np.zeros(H, np.uint16)
    engine.forward_moe_routed(0, act.ctypes.data, before.ctypes.data)
    with pytest.raises(ValueError, match=match):
        engine.set_routing_config(*args, **kwargs)
    # The earlier configuration and router weights are still in place.
    after = np.zeros(H, np.uint16)
    engine.forward_moe_routed(0, act.ctypes.data, after.ctypes.data)
    assert (after == before).all()


def test_routing_config_before_load_refuses_absurd_sizes_and_is_checked_at_forward(model):
    e = zelmor.ZelmorEngine()
    with pytest.raises(ValueError, match="^n_experts 4294967296 exceeds 65536$"):
        e.set_routing_config("softmax", True, 2, 2**32, H, 1)
    with pytest.raises(ValueError, match="^num_moe_layers 9223372036854775808 exceeds 65536$"):
        e.set_routing_config("softmax", True, 2, E, H, 2**63)
    # Set before load with the wrong width: the forward refuses instead of reading half a vector.
    e.set_routing_config("softmax", True, 2, E, H // 2, 1)
    e.set_routing_weights(0, bytes(E * H))
    e.load(model.path, group_size=32)
    buf = np.zeros(H, np.uint16)
    with pytest.raises(ValueError, match=f"does not match the loaded model \\(hidden_size {H}, {E} experts\\)$"):
        e.forward_moe_routed(0, buf.ctypes.data, buf.ctypes.data)


def test_group_limit_defaults_to_the_model_and_can_be_lifted(tmp_path):
    # 8 experts in 4 groups, 1 kept: with one-hot router rows the choice is readable.
    m = Model(tmp_path, hidden=H, inter=64, experts=E, top_k=2, layers=1, n_group=4, topk_group=1,
              topk_method="noaux_tc")
    e = zelmor.ZelmorEngine()
    e.load(m.path, group_size=32)
    logits = np.array([3.0, -3.0, 1.0, 1.0, 0, 0, 0, 0], np.float32)  # group sums 1.0 vs 1.46
    gate = np.zeros((E, H), np.float32)
    gate[:, 0] = logits
    gate_bits = (gate.view(np.uint32) >> 16).astype(np.uint16)
    act = np.zeros(H, np.uint16)
    act[0] = 0x3F80
    outs = {}
    for label, kw in (("model", {}), ("lifted", {"n_group": 1, "topk_group": 1})):
        e.set_routing_config("sigmoid", False, 2, E, H, 1, **kw)
        e.set_routing_weights(0, gate_bits.tobytes())
        out = np.zeros(H, np.uint16)
        e.forward_moe_routed(0, act.ctypes.data, out.ctypes.data)
        outs[label] = out
    sig = 1 / (1 + np.exp(-logits))
    for label, ids in (("model", [2, 3]), ("lifted", [0, 2])):
        want = np.frombuffer(e.moe_forward(0, act.tobytes(), ids, [float(sig[i]) for i in ids]), np.float32)
        got = (outs[label].astype(np.uint32) << 16).view(np.float32)
        np.testing.assert_allclose(got, want, rtol=1e-2, atol=1e-3, err_msg=label)


def test_declared_gated_shared_expert_missing_is_an_error(tmp_path):
    config = tiny_config(hidden=64, inter=32, experts=4, shared_expert_intermediate_size=64)
    write_model_dir(str(tmp_path), config, moe_tensors(config))
    e = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError, match="^Config declares shared_expert_intermediate_size=64 but "
                                           "model.layers.0.mlp.shared_expert.gate_proj.weight is missing$"):
        e.load(str(tmp_path), group_size=32)


def test_unknown_layout_names_the_layouts_tried_and_what_was_found(tmp_path):
    config = tiny_config(hidden=64, inter=32, experts=4)
    tensors = {k.replace(".mlp.experts.", ".moe.ffn."): v for k, v in moe_tensors(config).items()}
    write_model_dir(str(tmp_path), config, tensors, num_shards=1)
    e = zelmor.ZelmorEngine()
    with pytest.raises(RuntimeError) as err:
        e.load(str(tmp_path), group_size=32)
    text = str(err.value)
    assert text.startswith("Could not detect expert weight prefix from safetensors index: no tensor matches ")
    for tried in ("mlp.experts.{e}.{gate,up,down}_proj.weight", "mlp.experts.{gate_up_proj,down_proj}",
                  "block_sparse_moe.experts.{e}.{w1,w3,w2}.weight"):
        assert tried in text
    assert "found: model.layers.0.input_layernorm.weight, model.layers.0.moe.ffn.0.down_proj.weight" in text
