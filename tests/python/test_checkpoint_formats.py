"""Checkpoints stored other than as bf16 per expert: fused expert tensors in
each order, FP8 block-scaled weights and compressed-tensors pack-quantized
INT4 experts. Each loads to exactly what the same weights stored per expert
in bf16 give, or is refused naming what it cannot keep."""
import json
import os
import shutil

import ml_dtypes
import numpy as np
import pytest

import zelmor
from safetensors_files import fuse_experts, moe_tensors, tiny_config, write_model_dir

H, I, E = 64, 32, 4


def moe_outputs(model_dir, bits, layers=2):
    """Every expert of every layer at INT`bits`: one output per (layer, expert)."""
    e = zelmor.ZelmorEngine()
    e.load(model_dir, group_size=32, num_bits=bits, gpu_num_bits=bits)
    x = (np.random.default_rng(3).standard_normal(H) * 0.5).astype(ml_dtypes.bfloat16).tobytes()
    return [np.frombuffer(e.moe_forward(m, x, [k], [1.0]), np.float32) for m in range(layers) for k in range(E)]


@pytest.fixture(scope="module")
def per_expert(tmp_path_factory):
    config = tiny_config(hidden=H, inter=I, experts=E)
    tensors = moe_tensors(config, seed=11)
    path = str(tmp_path_factory.mktemp("per_expert"))
    write_model_dir(path, config, tensors)
    return config, tensors, path, {bits: moe_outputs(path, bits) for bits in (4, 8)}


@pytest.mark.parametrize("order,model_type", [("halves", "qwen3_5_moe"), ("transposed_halves", "llama4"),
                                              ("interleaved", "gpt_oss")])
def test_fused_experts_load_bit_identical_to_per_expert(per_expert, tmp_path, order, model_type):
    config, tensors, _, want = per_expert
    write_model_dir(str(tmp_path), dict(config, model_type=model_type), fuse_experts(tensors, order))
    for bits in (4, 8):
        got = moe_outputs(str(tmp_path), bits)
        assert all(np.array_equal(a, b) for a, b in zip(got, want[bits])), f"{order} INT{bits}"


def test_fused_experts_of_unexpected_shape_are_refused(per_expert, tmp_path):
    config, tensors, _, _ = per_expert
    fused = fuse_experts(tensors, "halves")
    fused["model.layers.1.mlp.experts.down_proj"] = fused["model.layers.1.mlp.experts.down_proj"][:, :, :16].copy()
    write_model_dir(str(tmp_path), config, fused)
    with pytest.raises(RuntimeError, match=r"model.layers.1.mlp.experts: fused experts gate_up_proj \[4, 64, 64\] "
                                           r"and down_proj \[4, 64, 16\] match neither"):
        zelmor.ZelmorEngine().load(str(tmp_path), group_size=32, num_bits=4, gpu_num_bits=4)


# ---------------------------------------------------------------- FP8

E4M3 = ml_dtypes.float8_e4m3fn


def fp8_blocks(w, block, rng):
    """w [rows, cols] as e4m3 codes and f32 block scales (each a bf16 of three
    significant bits, so code x scale is exactly a bf16), and those values."""
    rows, cols = w.shape
    sr, sc = -(-rows // block[0]), -(-cols // block[1])
    scales = np.empty((sr, sc), np.float32)
    codes = np.empty(w.shape, E4M3)
    for i in range(sr):
        for j in range(sc):
            blk = w[i * block[0]:(i + 1) * block[0], j * block[1]:(j + 1) * block[1]]
            s = np.float32(np.exp2(np.ceil(np.log2(np.abs(blk).max() / 448.0))) * rng.choice([1.0, 1.25, 1.5, 1.75]))
            scales[i, j] = s
            codes[i * block[0]:(i + 1) * block[0], j * block[1]:(j + 1) * block[1]] = (blk / s).astype(E4M3)
    full = np.repeat(np.repeat(scales, block[0], 0), block[1], 1)[:rows, :cols]
    return codes, scales, codes.astype(np.float32) * full


def to_fp8(tensors, block, keep=lambda name: False, seed=0, scale="_scale_inv"):
    """Every 2-D weight except those `keep` names as FP8 with its scales
    (`{name}{scale}`); returns the FP8 tensors and the bf16 tensors of the
    same values."""
    rng = np.random.default_rng(seed)
    fp8, same = {}, {}
    for name, t in tensors.items():
        if t.ndim == 2 and name.endswith(".weight") and not keep(name):
            codes, scales, values = fp8_blocks(t.astype(np.float32), block, rng)
            assert np.array_equal(values.astype(ml_dtypes.bfloat16).astype(np.float32), values)
            fp8[name], fp8[f"{name}{scale}"] = codes, scales
            same[name] = values.astype(ml_dtypes.bfloat16)
        else:
            fp8[name] = same[name] = t
    return fp8, same


def fp8_config(config, block):
    return dict(config, quantization_config={"quant_method": "fp8", "fmt": "e4m3", "activation_scheme": "dynamic",
                                             "weight_block_size": list(block)})


def per_channel_config(config):
    scheme = {"num_bits": 8, "type": "float", "strategy": "channel", "symmetric": True}
    return dict(config, quantization_config={"quant_method": "compressed-tensors", "format": "float-quantized",
                                             "config_groups": {"group_0": {"weights": scheme}}})


# (scale blocks, config): blocks with partial ones on both edges; one scale per row (no matrix is over 64 wide);
# and the scale's name: DeepSeek's `_scale_inv`, compressed-tensors' `_scale`
FP8_LAYOUTS = {"blocks": ((24, 40), lambda c: fp8_config(c, (24, 40)), "_scale_inv"),
               "per_channel": ((1, 64), per_channel_config, "_scale")}


@pytest.mark.parametrize("layout", sorted(FP8_LAYOUTS))
def test_fp8_experts_load_bit_identical_to_bf16_of_the_same_values(per_expert, tmp_path, layout):
    config, tensors, _, _ = per_expert
    block, make_config, scale = FP8_LAYOUTS[layout]
    fp8, same = to_fp8(tensors, block, seed=1, scale=scale)
    write_model_dir(str(tmp_path / "fp8"), make_config(config), fp8)
    write_model_dir(str(tmp_path / "bf16"), config, same)
    for bits in (4, 8):
        got, want = moe_outputs(str(tmp_path / "fp8"), bits), moe_outputs(str(tmp_path / "bf16"), bits)
        assert all(np.array_equal(a, b) for a, b in zip(got, want)), f"INT{bits}"


def test_fp8_refusals_name_the_tensor(per_expert, tmp_path):
    config, tensors, _, _ = per_expert
    name = "model.layers.1.mlp.experts.2.up_proj.weight"
    fp8, _ = to_fp8(tensors, (32, 32))
    bad = fp8[name].view(np.uint8).copy()
    bad[3, 5] = 0x7F  # NaN
    cases = [({name: bad.view(E4M3)}, f"Failed to read {name}: FP8 code 0x7F at \\(3, 5\\) is not a finite number"),
             ({f"{name}_scale_inv": None}, f"FP8 tensor {name} has no scale"),
             ({f"{name}_scale_inv": np.ones((1, 1), np.float32)}, f"Failed to read {name}: 1 scales, expected 1x2")]
    for i, (change, message) in enumerate(cases):
        t = {k: v for k, v in {**fp8, **change}.items() if v is not None}
        path = str(tmp_path / str(i))
        write_model_dir(path, fp8_config(config, (32, 32)), t)
        with pytest.raises(RuntimeError, match=message):
            zelmor.ZelmorEngine().load(path, group_size=32, num_bits=8, gpu_num_bits=8)


def read_dir_tensors(model_dir):
    from safetensors.numpy import load_file

    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        shards = sorted(set(json.load(f)["weight_map"].values()))
    out = {}
    for shard in shards:
        out.update(load_file(os.path.join(model_dir, shard)))
    return out


def rewrite_weights(src, dst, config, tensors):
    """`src`'s directory (tokenizer and all) with other config and weights."""
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("*.safetensors", "*.index.json", ".zelmor_cache"))
    write_model_dir(dst, config, tensors, num_shards=2)


def test_fp8_deepseek_v3_model_matches_transformers(tmp_path):
    """A DeepSeek-V3-style model with every linear weight in FP8 blocks (the
    embedding, head and router in bf16, as released): the host's logits equal
    those of the bf16 copy of the same values, which match transformers."""
    import torch
    import transformers
    from family_models import rel_l2
    from host_models import write_tiny_model
    from host_oracle import fake_quantized

    from zelmor_host.model import Model

    write_tiny_model(str(tmp_path / "orig"), "deepseek_v3")
    with open(tmp_path / "orig" / "config.json") as f:
        config = json.load(f)
    block = (32, 48)
    fp8, same = to_fp8(read_dir_tensors(str(tmp_path / "orig")), block, seed=2,
                       keep=lambda n: n.endswith(("embed_tokens.weight", "lm_head.weight", "mlp.gate.weight")))
    assert sum(n.endswith("_scale_inv") for n in fp8) > 20
    rewrite_weights(str(tmp_path / "orig"), str(tmp_path / "fp8"), fp8_config(config, block), fp8)
    rewrite_weights(str(tmp_path / "orig"), str(tmp_path / "same"), config, same)
    reference = transformers.AutoModelForCausalLM.from_pretrained(str(tmp_path / "same"), dtype=torch.float32).eval()

    ids = np.random.default_rng(5).integers(0, 512, 24).tolist()
    for bits in (8, 4):
        ours = Model.from_pretrained(str(tmp_path / "fp8"), bits=bits, threads=2, max_seq=64)
        got = ours.logits_for(ids)
        twin = Model.from_pretrained(str(tmp_path / "same"), bits=bits, threads=2, max_seq=64)
        assert np.array_equal(got, twin.logits_for(ids)), f"INT{bits}: FP8 and its bf16 copy differ"
        fq = fake_quantized(reference, bits, ours.weights.group_size, ours.engine.group_size(), ours.dense_bits)
        with torch.no_grad():
            want_fq = fq(torch.tensor([ids])).logits[0].float().numpy()
        per = np.linalg.norm(got - want_fq, axis=1) / np.linalg.norm(want_fq, axis=1)
        assert (per > 0.02).sum() <= 2 and np.median(per) <= 0.01, f"INT{bits}: {np.round(per, 3)}"
        assert rel_l2(got, want_fq) < 0.05


# ---------------------------------------------------------------- compressed-tensors pack-quantized INT4

def pack_config(config, **weights):
    scheme = {**dict(num_bits=4, type="int", symmetric=True, strategy="group", group_size=32), **weights}
    return dict(config, quantization_config={"quant_method": "compressed-tensors", "format": "pack-quantized",
                                             "config_groups": {"group_0": {"targets": ["Linear"],
                                                                           "weights": scheme}}})


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    config = tiny_config(hidden=H, inter=I, experts=E)
    tensors = moe_tensors(config, expert_format="int4", group_size=32, seed=4)
    path = str(tmp_path_factory.mktemp("packed"))
    write_model_dir(path, pack_config(config), tensors)
    return config, tensors, moe_outputs(path, 4)


def test_pack_quantized_scales_of_any_float_dtype_keep_their_values(packed, tmp_path):
    config, tensors, want = packed
    scales = {n: t.astype(np.float32) for n, t in tensors.items() if n.endswith(".weight_scale")}
    write_model_dir(str(tmp_path / "f32"), pack_config(config), {**tensors, **scales})
    got = moe_outputs(str(tmp_path / "f32"), 4)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))

    name = sorted(scales)[0]
    off = dict(scales)
    off[name] = off[name].copy()
    flat = off[name].reshape(-1)
    flat[1] = np.nextafter(flat[1], np.float32(1))  # not a bf16
    write_model_dir(str(tmp_path / "off"), pack_config(config), {**tensors, **off})
    with pytest.raises(RuntimeError, match=f"Failed to read {name}: scale 1 .* is not exactly a bf16 value"):
        zelmor.ZelmorEngine().load(str(tmp_path / "off"), group_size=32, num_bits=4, gpu_num_bits=4)


@pytest.mark.parametrize("weights,extra,message", [
    (dict(symmetric=False), {}, "compressed-tensors group_0: asymmetric INT4 weights"),
    (dict(group_size=128), {}, "compressed-tensors group_0: INT4 weights grouped group by 128 are not supported"),
    ({}, {"model.layers.0.mlp.experts.0.gate_proj.weight_zero_point": np.zeros((32, 2), np.int32)},
     "experts with zero points \\(model.layers.0.mlp.experts.0.gate_proj.weight_zero_point\\) are asymmetric"),
], ids=["asymmetric", "group_128", "zero_points"])
def test_pack_quantized_forms_that_cannot_be_kept_are_refused_by_name(packed, tmp_path, weights, extra, message):
    config, tensors, _ = packed
    write_model_dir(str(tmp_path), pack_config(config, **weights), {**tensors, **extra})
    with pytest.raises(RuntimeError, match=message):
        zelmor.ZelmorEngine().load(str(tmp_path), group_size=32, num_bits=4, gpu_num_bits=4)
