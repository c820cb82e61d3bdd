"""A GGUF file run alone: tiny random models saved by transformers, converted
here into the layout and metadata the common GGUF writers produce (block
names, contiguous dimension first, q/k rows permuted for `llama`, the
tokenizer's vocabulary and merges in `tokenizer.ggml.*`), then run from the
GGUF file only and compared with the same model run from its safetensors
folder: identical values give identical logits; Q8_0 tensors are compared
with a folder holding their dequantized values."""
import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys

import gguf
import numpy as np
import pytest
from gguf import GGMLQuantizationType as QT
from gguf_files import RawTensor, quantized, write_gguf
from host_models import CHAT_TEMPLATE, write_tiny_model
from safetensors.numpy import load_file, save_file
from tokenizers import Tokenizer

from zelmor_host.model import Model
from zelmor_host.model_config import UnsupportedModel

ARCH = {"qwen3_moe": "qwen3moe", "deepseek_v3": "deepseek2", "mixtral": "llama", "qwen2_moe": "qwen2moe",
        "glm4_moe": "glm4moe"}
YARN = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 4.0, "original_max_position_embeddings": 16,
        "beta_fast": 32.0, "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0}
OVERRIDES = {"qwen3_moe": dict(norm_topk_prob=True), "deepseek_v3_yarn": dict(rope_parameters=YARN)}
LAYER = {"input_layernorm.weight": "attn_norm.weight", "post_attention_layernorm.weight": "ffn_norm.weight",
         "self_attn.q_proj.weight": "attn_q.weight", "self_attn.k_proj.weight": "attn_k.weight",
         "self_attn.v_proj.weight": "attn_v.weight", "self_attn.o_proj.weight": "attn_output.weight",
         "self_attn.q_proj.bias": "attn_q.bias", "self_attn.k_proj.bias": "attn_k.bias",
         "self_attn.v_proj.bias": "attn_v.bias",
         "self_attn.q_norm.weight": "attn_q_norm.weight", "self_attn.k_norm.weight": "attn_k_norm.weight",
         "self_attn.q_a_proj.weight": "attn_q_a.weight", "self_attn.q_a_layernorm.weight": "attn_q_a_norm.weight",
         "self_attn.q_b_proj.weight": "attn_q_b.weight", "self_attn.kv_a_proj_with_mqa.weight": "attn_kv_a_mqa.weight",
         "self_attn.kv_a_layernorm.weight": "attn_kv_a_norm.weight", "self_attn.kv_b_proj.weight": "attn_kv_b.weight",
         "mlp.gate.weight": "ffn_gate_inp.weight", "block_sparse_moe.gate.weight": "ffn_gate_inp.weight",
         "mlp.gate.e_score_correction_bias": "exp_probs_b.bias",
         "mlp.shared_expert_gate.weight": "ffn_gate_inp_shexp.weight",
         **{f"mlp.{p}_proj.weight": f"ffn_{p}.weight" for p in ("gate", "up", "down")},
         **{f"mlp.{s}.{p}_proj.weight": f"ffn_{p}_shexp.weight" for p in ("gate", "up", "down")
            for s in ("shared_expert", "shared_experts")}}


def _hf_tensors(model_dir):
    import ml_dtypes  # noqa: F401  (bf16 shards)

    with open(os.path.join(model_dir, "model.safetensors.index.json")) as f:
        shards = sorted(set(json.load(f)["weight_map"].values()))
    out = {}
    for s in shards:
        out.update({k: np.asarray(v, np.float32) for k, v in load_file(os.path.join(model_dir, s)).items()})
    return out


def _permute(w, heads):
    """The row order `llama` converters give q and k (halves -> interleaved pairs)."""
    return w.reshape(heads, 2, w.shape[0] // heads // 2, *w.shape[1:]).swapaxes(1, 2).reshape(w.shape)


def _metadata(cfg, family, tok_dir):
    a = ARCH[family]
    tok = json.load(open(os.path.join(tok_dir, "tokenizer.json")))
    vocab = tok["model"]["vocab"]
    tokens = [None] * len(vocab)
    for t, i in vocab.items():
        tokens[i] = t
    specials = {t["content"] for t in tok["added_tokens"] if t["special"]}
    m = {f"{a}.block_count": cfg["num_hidden_layers"], f"{a}.embedding_length": cfg["hidden_size"],
         f"{a}.context_length": cfg["max_position_embeddings"],
         f"{a}.attention.head_count": cfg["num_attention_heads"],
         f"{a}.attention.head_count_kv": cfg["num_key_value_heads"],
         f"{a}.attention.layer_norm_rms_epsilon": float(cfg["rms_norm_eps"]),
         f"{a}.rope.freq_base": float(cfg.get("rope_theta") or cfg.get("rope_parameters", {}).get("rope_theta")),
         f"{a}.expert_count": cfg.get("num_experts") or cfg.get("n_routed_experts") or cfg.get("num_local_experts"),
         f"{a}.expert_used_count": cfg["num_experts_per_tok"],
         f"{a}.feed_forward_length": cfg["intermediate_size"],
         "tokenizer.ggml.model": "gpt2", "tokenizer.ggml.pre": "default", "tokenizer.ggml.tokens": tokens,
         "tokenizer.ggml.token_type": (gguf.GGUFValueType.ARRAY, [3 if t in specials else 1 for t in tokens],
                                       gguf.GGUFValueType.INT32),
         "tokenizer.ggml.merges": [" ".join(p) if isinstance(p, list) else p for p in tok["model"]["merges"]],
         "tokenizer.ggml.eos_token_id": vocab["<|im_end|>"], "tokenizer.ggml.add_bos_token": False,
         "tokenizer.chat_template": CHAT_TEMPLATE}
    rope = cfg.get("rope_parameters") or {}
    if rope.get("rope_type") == "yarn":
        m.update({f"{a}.rope.scaling.type": "yarn", f"{a}.rope.scaling.factor": float(rope["factor"]),
                  f"{a}.rope.scaling.original_context_length": rope["original_max_position_embeddings"],
                  f"{a}.rope.scaling.yarn_log_multiplier": 0.1 * rope["mscale_all_dim"]})
    if "moe_intermediate_size" in cfg:
        m[f"{a}.expert_feed_forward_length"] = cfg["moe_intermediate_size"]
    if family == "qwen3_moe":
        m[f"{a}.attention.key_length"] = m[f"{a}.attention.value_length"] = cfg["head_dim"]
    if family == "qwen2_moe":
        m[f"{a}.expert_shared_feed_forward_length"] = cfg["shared_expert_intermediate_size"]
    if family == "glm4_moe":
        head_dim = cfg.get("head_dim") or cfg["hidden_size"] // cfg["num_attention_heads"]
        rope = cfg.get("rope_parameters") or cfg
        # Converters count the next-token-prediction layer as a block (its tensors are not read).
        m.update({f"{a}.block_count": cfg["num_hidden_layers"] + 1, f"{a}.nextn_predict_layers": 1,
                  f"{a}.attention.key_length": head_dim, f"{a}.attention.value_length": head_dim,
                  f"{a}.rope.dimension_count": int(head_dim * rope.get("partial_rotary_factor", 0.5))})
    if family in ("deepseek_v3", "glm4_moe"):
        m.update({f"{a}.leading_dense_block_count": cfg["first_k_dense_replace"],
                  f"{a}.expert_shared_count": cfg["n_shared_experts"],
                  f"{a}.expert_weights_scale": float(cfg["routed_scaling_factor"]),
                  f"{a}.expert_weights_norm": bool(cfg["norm_topk_prob"]), f"{a}.expert_gating_func": 2,
                  f"{a}.expert_group_count": cfg["n_group"], f"{a}.expert_group_used_count": cfg["topk_group"]})
    if family == "deepseek_v3":
        m.update({f"{a}.leading_dense_block_count": cfg["first_k_dense_replace"],
                  f"{a}.expert_shared_count": cfg["n_shared_experts"],
                  f"{a}.expert_weights_scale": float(cfg["routed_scaling_factor"]),
                  f"{a}.expert_weights_norm": bool(cfg["norm_topk_prob"]), f"{a}.expert_gating_func": 2,
                  f"{a}.expert_group_count": cfg["n_group"], f"{a}.expert_group_used_count": cfg["topk_group"],
                  f"{a}.attention.q_lora_rank": cfg["q_lora_rank"], f"{a}.attention.kv_lora_rank": cfg["kv_lora_rank"],
                  f"{a}.attention.key_length": cfg["qk_nope_head_dim"] + cfg["qk_rope_head_dim"],
                  f"{a}.attention.value_length": cfg["v_head_dim"],
                  f"{a}.rope.dimension_count": cfg["qk_rope_head_dim"]})
    return m


def convert(model_dir, out, family, q8=(), split_kv_b=False, f32_dir=None, edit=None, parts=1):
    """Writes `out` (.gguf) from the safetensors folder: matrices BF16, vectors
    F32, the non-expert tensors whose GGUF names end in one of `q8` as Q8_0.
    With `f32_dir`, also a copy of the folder holding the very values the
    GGUF file holds (the Q8_0 ones dequantized), as f32 safetensors.
    `edit(tensors, metadata)` may change both before the file is written.
    With `parts` > 1, `out` names the first of that many parts
    ("-00001-of-0000N.gguf"), the tensors dealt out over them."""
    cfg = json.load(open(os.path.join(model_dir, "config.json")))
    hf = _hf_tensors(model_dir)
    tensors, seen, exps = {}, {}, {}
    for name, w in hf.items():
        rest = ""
        if name == "lm_head.weight":
            g = "output.weight"
        elif name in ("model.embed_tokens.weight", "model.norm.weight"):
            g = {"model.embed_tokens.weight": "token_embd.weight", "model.norm.weight": "output_norm.weight"}[name]
        else:
            pieces = name.split(".")
            layer, rest = int(pieces[2]), ".".join(pieces[3:])
            if ".experts." in rest:
                proj = pieces[-2][: -len("_proj")] if pieces[-2].endswith("_proj") else {"w1": "gate", "w3": "up",
                                                                                         "w2": "down"}[pieces[-2]]
                exps.setdefault((layer, proj), {})[int(pieces[-3])] = w
                continue
            g = f"blk.{layer}.{LAYER[rest]}"
            if family == "mixtral" and rest in ("self_attn.q_proj.weight", "self_attn.k_proj.weight"):
                w = _permute(w, cfg["num_attention_heads"] if "q_proj" in rest else cfg["num_key_value_heads"])
            if rest == "mlp.shared_expert_gate.weight":
                w = w.reshape(-1)
        if split_kv_b and g.endswith("attn_kv_b.weight"):
            nh, nope, v = cfg["num_attention_heads"], cfg["qk_nope_head_dim"], cfg["v_head_dim"]
            kv_b = w.reshape(nh, nope + v, -1)
            tensors[g.replace("kv_b", "k_b")] = np.ascontiguousarray(kv_b[:, :nope].transpose(0, 2, 1))
            tensors[g.replace("kv_b", "v_b")] = np.ascontiguousarray(kv_b[:, nope:])
            continue
        if w.ndim == 2 and any(g.endswith(s) for s in q8):
            t = tensors[g] = quantized(w, QT.Q8_0)
            d = t.dequantized().reshape(w.shape)
            if family == "mixtral" and rest in ("self_attn.q_proj.weight", "self_attn.k_proj.weight"):
                heads = cfg["num_attention_heads"] if "q_proj" in rest else cfg["num_key_value_heads"]
                d = d.reshape(heads, d.shape[0] // heads // 2, 2, -1).swapaxes(1, 2).reshape(d.shape)
            seen[name] = d
        else:
            tensors[g] = RawTensor(np.asarray(w, np.float32).astype(np.dtype("bfloat16")).view(np.uint8)
                                   .reshape(w.shape[0], -1), QT.BF16) if w.ndim == 2 else w
    for (layer, proj), by_e in exps.items():
        stack = np.stack([by_e[e] for e in sorted(by_e)])
        tensors[f"blk.{layer}.ffn_{proj}_exps.weight"] = RawTensor(
            stack.astype(np.dtype("bfloat16")).view(np.uint8).reshape(*stack.shape[:2], -1), QT.BF16)
    metadata = _metadata(cfg, family, model_dir)
    arch = ARCH[family]
    if edit is not None:
        arch = edit(tensors, metadata) or arch
    if parts == 1:
        write_gguf(out, tensors, metadata, arch=arch)
    else:
        names = list(tensors)
        for k in range(parts):
            split = {"split.no": (gguf.GGUFValueType.UINT16, k), "split.count": (gguf.GGUFValueType.UINT16, parts),
                     "split.tensors.count": (gguf.GGUFValueType.INT32, len(names))}
            write_gguf(str(out).replace("-00001-of-", f"-{k + 1:05d}-of-"), {n: tensors[n] for n in names[k::parts]},
                       {**(metadata if k == 0 else {}), **split}, arch=arch)
    if f32_dir is not None:
        shutil.copytree(model_dir, f32_dir)
        with open(os.path.join(f32_dir, "model.safetensors.index.json")) as f:
            index = json.load(f)
        for shard in set(index["weight_map"].values()):
            path = os.path.join(f32_dir, shard)
            save_file({k: seen[k].astype(np.float32) if k in seen else v for k, v in load_file(path).items()}, path)
    return out


FAMILIES = ["qwen3_moe", "deepseek_v3", "deepseek_v3_yarn", "mixtral", "qwen2_moe", "glm4_moe"]


@pytest.fixture(scope="module", params=FAMILIES)
def tiny(request, tmp_path_factory):
    name = request.param
    path = str(tmp_path_factory.mktemp(name) / "hf")
    family = name.replace("_yarn", "")
    write_tiny_model(path, family, **OVERRIDES.get(name, {}))
    return family, path


def _ids(n=24, vocab=512, seed=5):
    return np.random.default_rng(seed).integers(3, vocab, n).tolist()


def test_gguf_alone_gives_the_logits_of_the_safetensors_folder(tiny, tmp_path):
    """BF16/F32 tensors: the same values, so the same logits, bit for bit, and
    the same greedy tokens; the derived folder is reused on a second start."""
    family, hf = tiny
    g = convert(hf, tmp_path / "model.gguf", family)
    ref = Model.from_pretrained(hf, bits=8, group_size=32, threads=2, max_seq=64)
    ours = Model.from_pretrained(str(g), bits=8, threads=2, max_seq=64)
    assert ours.engine.group_size() == 32
    assert dataclasses.replace(ours.config, eos_token_id=ref.config.eos_token_id, expert_block=0) == ref.config
    check_text(ours, hf)
    ids = _ids()
    np.testing.assert_array_equal(ours.logits_for(ids), ref.logits_for(ids))
    assert ours.generate(ids[:6], max_tokens=8, stop_ids=[]).ids == ref.generate(ids[:6], max_tokens=8,
                                                                                stop_ids=[]).ids
    config = os.path.join(ours.model_dir, "config.json")
    before = os.stat(config).st_mtime_ns
    again = Model.from_pretrained(str(g), bits=8, threads=2, max_seq=64)
    assert os.stat(config).st_mtime_ns == before
    np.testing.assert_array_equal(again.logits_for(ids), ref.logits_for(ids))


@pytest.mark.parametrize("family,q8,split_kv_b", [
    ("qwen3_moe", ("attn_q.weight", "attn_v.weight", "token_embd.weight", "output.weight", "ffn_gate_inp.weight"),
     False),
    ("deepseek_v3", ("attn_q_b.weight", "attn_kv_a_mqa.weight", "ffn_up.weight", "ffn_gate_inp.weight",
                     "attn_output.weight"), True),
    ("mixtral", ("attn_q.weight", "attn_k.weight"), False),
], ids=["qwen3_moe", "deepseek_v3_split_kv_b", "mixtral_permuted_qk"])
def test_quantized_tensors_are_dequantized_exactly(family, q8, split_kv_b, tmp_path):
    """Q8_0 non-expert tensors (and the k_b/v_b split of MLA files, and
    permuted q/k rows) read as exactly the values a folder of their
    dequantized f32 values holds."""
    hf = str(tmp_path / "hf")
    write_tiny_model(hf, family, **OVERRIDES.get(family, {}))
    g = convert(hf, tmp_path / "model.gguf", family, q8=q8, split_kv_b=split_kv_b, f32_dir=str(tmp_path / "f32"))
    ref = Model.from_pretrained(str(tmp_path / "f32"), bits=8, group_size=32, threads=2, max_seq=64)
    ours = Model.from_pretrained(str(g), bits=8, threads=2, max_seq=64)
    ids = _ids(seed=11)
    np.testing.assert_array_equal(ours.logits_for(ids), ref.logits_for(ids))


TEXTS = ["the quick brown fox", "Hello, world!\n\nnumbers 0123456789 and  spaces",
         "<|im_start|>user\nhi<|im_end|>", "ünïcödé 文字 🙂", ""]


def check_text(ours, hf):
    """The tokenizer, stop ids and chat template built from the metadata behave as the folder's."""
    want = Tokenizer.from_file(os.path.join(hf, "tokenizer.json"))
    for text in TEXTS:
        ids = want.encode(text).ids
        assert ours.text.encode(text) == ids, text
        assert ours.text.decode(ids) == want.decode(ids), text
    assert ours.text.stop_ids == [want.token_to_id("<|im_end|>")]
    assert ours.text.render_chat([{"role": "user", "content": "hi"}]) == (
        "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n")


# ---- the command line, the Hugging Face cache, and what fails -------------------------------

def run(*args, **env):
    return subprocess.run([sys.executable, "-c", "import sys; from zelmor_host.cli import generate_main, bench_main; "
                           "sys.exit({'gen': generate_main, 'bench': bench_main}[sys.argv[1]](sys.argv[2:]))", *args],
                          capture_output=True, text=True, timeout=300, env={**os.environ, **env})


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    d = tmp_path_factory.mktemp("qwen3_gguf")
    write_tiny_model(str(d / "hf"), "qwen3_moe", norm_topk_prob=True)
    return str(d / "hf"), convert(str(d / "hf"), d / "Tiny-MoE-Q8_0.gguf", "qwen3_moe")


GEN = ("-p", "the quick brown fox", "-n", "32", "-t", "2", "--max-seq", "64")


def test_split_model_runs_from_its_first_part(qwen3, tmp_path):
    hf, g = qwen3
    first = convert(hf, tmp_path / "Tiny-00001-of-00003.gguf", "qwen3_moe", parts=3)
    ids = _ids(seed=3)
    whole = Model.from_pretrained(str(g), bits=8, threads=2, max_seq=64).logits_for(ids)
    np.testing.assert_array_equal(Model.from_pretrained(str(first), bits=8, threads=2, max_seq=64).logits_for(ids),
                                  whole)


def test_generate_and_bench_take_a_gguf_file_or_a_cached_repo_with_a_quant_tag(qwen3, tmp_path):
    from test_host_model_dir import REPO, hub_layout

    hf, g = qwen3
    want = run("gen", "-m", hf, "--group-size", "32", "--bits", "8", *GEN)
    assert want.returncode == 0, want.stderr
    got = run("gen", "-m", str(g), "--bits", "8", *GEN)
    assert got.returncode == 0, got.stderr
    assert got.stdout == want.stdout
    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(g, src / g.name)
    hub_layout(src, tmp_path / "hub")
    cached = run("gen", "-hf", f"{REPO}:q8_0", "--bits", "8", *GEN, HF_HUB_CACHE=str(tmp_path / "hub"),
                 HF_HUB_OFFLINE="1")
    assert cached.returncode == 0, cached.stderr
    assert cached.stdout == want.stdout
    bench = run("bench", "-m", str(g), "-p", "4", "-n", "4", "-r", "1", "--threads", "2")
    assert bench.returncode == 0, bench.stderr
    assert any(" tg4 " in line for line in bench.stdout.splitlines())


def _drop_metadata(key):
    def edit(tensors, metadata):
        del metadata[key]
    return edit


def _drop_tensor(name):
    def edit(tensors, metadata):
        del tensors[name]
    return edit


def _arch(arch):
    def edit(tensors, metadata):
        for k in [k for k in metadata if k.startswith("qwen3moe.")]:
            metadata[k.replace("qwen3moe.", f"{arch}.")] = metadata.pop(k)
        return arch
    return edit


def _truncated(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - 4096])


def _not_gguf(path):
    path.write_text("<!DOCTYPE html><html><body>404 not found</body></html>")


BROKEN = {
    "truncated": (None, _truncated, "truncated or partly downloaded?"),
    "not a GGUF file": (None, _not_gguf, "Bad GGUF magic"),
    "unknown architecture": (_arch("bert"), None, "GGUF architecture 'bert' is not supported"),
    "gpt-oss": (_arch("gpt-oss"), None, "MXFP4 expert blocks are not read"),
    "missing hyper-parameter": (_drop_metadata("qwen3moe.expert_count"), None, "missing qwen3moe.expert_count"),
    "no tokenizer": (_drop_metadata("tokenizer.ggml.model"), None, "no tokenizer in the GGUF metadata"),
    "unknown pre-tokenizer": (lambda t, m: m.update({"tokenizer.ggml.pre": "mystery"}), None,
                              "tokenizer.ggml.pre 'mystery' is not supported"),
    "missing tensor": (_drop_tensor("blk.1.attn_q.weight"), None, "no tensor blk.1.attn_q.weight"),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_broken_files_fail_in_one_line_naming_the_file(qwen3, tmp_path, case):
    hf, _ = qwen3
    edit, damage, message = BROKEN[case]
    path = convert(hf, tmp_path / "broken.gguf", "qwen3_moe", edit=edit)
    if damage:
        damage(path)
    for entry in ("gen", "bench"):
        out = run(entry, "-m", str(path), *(GEN if entry == "gen" else ("-p", "4", "-n", "4", "-r", "1")))
        assert out.returncode == 2, out.stderr
        line = out.stderr.strip().splitlines()
        assert len(line) == 1 and str(path) in line[0] and message in line[0], out.stderr
    with pytest.raises(UnsupportedModel, match=re.escape(message)):
        Model.from_pretrained(str(path), threads=2, max_seq=64)


@pytest.mark.parametrize("ref,extra,message", [
    ("acme/none:Q4_K_M", (), "not in the local Hugging Face cache"),
    ("{dir}/m-00002-of-00003.gguf", (), "part 2 of a split GGUF model; pass the first part (-00001-of-00003.gguf)"),
    ("{dir}/m-00001-of-00003.gguf", (), "m-00001-of-00003.gguf: GGUF split part 3 of 3 ({dir}/m-00003-of-00003.gguf): "
                                        "Failed to open GGUF file"),
    ("{dir}/absent.gguf", (), "no such GGUF file"),
    ("{gguf}", ("--gguf", "{gguf}"), "a GGUF model runs alone"),
])
def test_what_cannot_be_run_is_named(qwen3, tmp_path, ref, extra, message):
    _, g = qwen3
    (tmp_path / "m-00001-of-00003.gguf").write_bytes(g.read_bytes())
    (tmp_path / "m-00002-of-00003.gguf").write_bytes(g.read_bytes())
    fill = dict(dir=tmp_path, gguf=g)
    out = run("gen", "-m", ref.format(**fill), *(e.format(**fill) for e in extra), *GEN,
              HF_HUB_CACHE=str(tmp_path / "hub"), HF_HUB_OFFLINE="1")
    assert out.returncode == 2 and len(out.stderr.strip().splitlines()) == 1, out.stderr
    assert message.format(**fill) in out.stderr, out.stderr


# ---- the module's readers and the SentencePiece kind -------------------------------------------

def test_module_reads_every_metadata_kind_and_dequantizes_tensors(tmp_path):
    import zelmor
    from gguf_files import write_gguf as write, write_model

    write_model(tmp_path)
    path = str(tmp_path / "model.gguf")
    info = json.loads(zelmor.gguf_info(path))
    m = info["metadata"]
    assert m["general.architecture"] == "zelmor-moe" and m["general.alignment"] == 64
    assert m["tokenizer.ggml.tokens"] == ["a", "bé", "日本", "🙂", ""]
    assert m["tokenizer.ggml.scores"] == [0.5, -1.25, 3.0]
    assert m["nested.strings"] == [["x", "yy"], ["zzz"], ["", "ü", "w"]]
    assert m["nested.deep"] == [[[1, 2], [3]], [[4, 5, 6]]]
    assert (m["some.u8"], m["some.i16"], m["some.f64"], m["some.i64"], m["some.bool"]) == (7, -3, 2.5, -9, True)
    assert info["tensors"]["blk.0.ffn_gate_exps.weight"] == {"dims": [64, 6], "type": "Q8_0"}
    q8, embd = zelmor.gguf_read_f32(path, ["blk.0.ffn_gate_exps.weight", "token_embd.weight"])
    want = quantized(np.linspace(-1, 1, 2 * 3 * 64, dtype=np.float32).reshape(6, 64), QT.Q8_0).dequantized()
    np.testing.assert_array_equal(np.frombuffer(q8, np.float32), want.reshape(-1))
    np.testing.assert_array_equal(np.frombuffer(embd, np.float32), np.arange(15, dtype=np.float32))
    with pytest.raises(RuntimeError, match=f"{re.escape(path)}: no tensor absent.weight"):
        zelmor.gguf_read_f32(path, ["absent.weight"])
    deep = [1]
    for _ in range(80):
        deep = [deep]
    write(tmp_path / "deep.gguf", {}, {"nested.too_deep": deep})
    with pytest.raises(RuntimeError, match="deep.gguf: GGUF metadata arrays nested deeper than 64"):
        zelmor.gguf_info(str(tmp_path / "deep.gguf"))


def test_sentencepiece_vocabulary_with_scores_and_byte_fallback(tmp_path):
    """The "llama" kind: pieces with scores (merges taken from them), bytes
    for what the pieces do not cover, a leading "▁" and the BOS token."""
    from host_models import CORPUS
    from tokenizers import models, normalizers, trainers

    from zelmor_host.gguf_tokenizer import gguf_tokenizer

    trained = Tokenizer(models.BPE())
    trained.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    trained.train_from_iterator(CORPUS, trainers.BpeTrainer(vocab_size=300, show_progress=False))
    state = json.loads(trained.to_str())["model"]
    pieces = sorted(state["vocab"], key=state["vocab"].get)
    made = {"".join(m if isinstance(m, list) else m.split(" ")): r for r, m in enumerate(state["merges"])}
    byte_tokens = [f"<0x{b:02X}>" for b in range(256)]
    tokens = ["<unk>", "<s>", "</s>", *byte_tokens, *pieces]
    scores = [0.0] * 3 + [0.0] * 256 + [-float(made.get(p, 1e6)) for p in pieces]
    types = [2, 3, 3] + [6] * 256 + [1] * len(pieces)
    meta = {"tokenizer.ggml.model": "llama", "tokenizer.ggml.tokens": tokens, "tokenizer.ggml.scores": scores,
            "tokenizer.ggml.token_type": types, "tokenizer.ggml.bos_token_id": 1, "tokenizer.ggml.eos_token_id": 2,
            "tokenizer.ggml.unknown_token_id": 0}
    tok, names = gguf_tokenizer("x.gguf", meta)
    assert names == {"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>"}
    vocab = {t: i for i, t in enumerate(tokens)}
    want = Tokenizer(models.BPE(vocab=vocab, merges=[tuple(m) if isinstance(m, list) else tuple(m.split(" "))
                                                     for m in state["merges"]], byte_fallback=True))
    want.normalizer = trained.normalizer
    for text in ["the quick brown fox", "mixture of experts", "numbers 0 1 2", "ü日🙂 lazy"]:
        ids = tok.encode(text).ids
        assert ids[0] == 1 and ids[1:] == want.encode(text).ids, text
        assert tok.decode(ids, skip_special_tokens=True) == text


@pytest.mark.parametrize("pre,pieces", [
    ("default", ["Hello", "Ġworld", "12345", "Ġit", "'s", "ĠæĹ¥æľ¬", "!!", "Ċ", "Ċ", "ok"]),
    ("qwen2", ["Hello", "Ġworld", "1", "2", "3", "4", "5", "Ġit", "'s", "ĠæĹ¥æľ¬", "!!ĊĊ", "ok"]),
    ("llama3", ["Hello", "Ġworld", "123", "45", "Ġit", "'s", "ĠæĹ¥æľ¬", "!!ĊĊ", "ok"]),
    ("deepseek-v3", ["Hello", "Ġworld", "123", "45", "Ġit", "'s", "Ġ", "æĹ¥æľ¬", "!!ĊĊ", "ok"]),
])
def test_pre_tokenizer_splits_as_the_named_family(pre, pieces):
    """Digits one by one (qwen2) or in threes (llama3, deepseek-v3), CJK runs apart from the space before them."""
    from zelmor_host.gguf_tokenizer import gguf_tokenizer

    meta = {"tokenizer.ggml.model": "gpt2", "tokenizer.ggml.pre": pre, "tokenizer.ggml.tokens": ["a"],
            "tokenizer.ggml.merges": []}
    tok, _ = gguf_tokenizer("x.gguf", meta)
    assert [p for p, _ in tok.pre_tokenizer.pre_tokenize_str("Hello world12345 it's 日本!!\n\nok")] == pieces
