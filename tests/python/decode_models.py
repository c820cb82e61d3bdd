"""Small decode-graph models of each layer kind, built on a CpuDecodeStore
from random f32 weights, with a numpy reference of the whole decode step
(dequantized weights, INT16-quantized activations, float64 elsewhere) that
advances its own caches and states."""
from __future__ import annotations

import numpy as np

import moe_reference as ref
import zelmor
from engine_models import Model
from test_decode_linear_attention import reference_conv, reference_recurrent
from test_decode_store import quantize_act, quantize_weight

G = 32       # group size of the decode store and the engine
H = 64       # hidden size (the engine's tiny models use 64)
VOCAB = 96
EPS = 1e-6
MAX_SEQ = 8


def addr(a):
    return a.ctypes.data


def silu(x):
    return x / (1 + np.exp(-x))


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def rms(x, w):
    return x / np.sqrt((x * x).mean() + EPS) * w


class DecodeModel:
    """layers: list of (attention kind, mlp kind) with kinds 'gqa', 'gqa_gated', 'la' and 'dense',
    'moe', 'moe_shared', 'moe_shared_gate'."""

    def __init__(self, tmp_path, layers, scoring=1, norm_topk=True, rsf=1.0, corr=False, seed=3):
        self.rng = np.random.default_rng(seed)
        self.layers = layers
        self.scoring, self.norm_topk, self.rsf = scoring, norm_topk, np.float32(rsf)
        n_moe = sum(m.startswith("moe") for _, m in layers)
        self.engine_model = None
        if n_moe:
            self.engine_model = Model(tmp_path, group_size=G, hidden=H, inter=32, experts=6, top_k=2,
                                      layers=n_moe, routed_scaling_factor=rsf)
            self.engine = zelmor.ZelmorEngine()
            self.engine.load(self.engine_model.path, group_size=G)
        self.store = s = zelmor.CpuDecodeStore(group_size=G)
        self.W = {}  # weight id -> dequantized float64 weight
        self.keep = []
        self.embedding = self.rand(VOCAB, H, scale=1.0)
        self.final_norm = self.norm_vec()
        final_norm = s.store_norm_weight(addr(self.final_norm), H)
        lm = self.weight(VOCAB, H)
        s.configure_decode(H, len(layers), EPS, final_norm, lm, VOCAB, 2, scoring, norm_topk, rsf, addr(self.embedding))
        self.lm = lm
        self.half = 4
        ang = np.arange(MAX_SEQ)[:, None] * (1.0 / 10000 ** (np.arange(self.half) / self.half))[None]
        self.cos, self.sin = np.cos(ang).astype(np.float32), np.sin(ang).astype(np.float32)
        s.set_decode_rope(addr(self.cos), addr(self.sin), self.half, MAX_SEQ)
        self.spec = []
        moe_idx = 0
        for i, (att, mlp) in enumerate(layers):
            d = {"in_norm_vec": self.norm_vec()}
            in_norm = s.store_norm_weight(addr(d["in_norm_vec"]), H)
            d["post_norm_vec"] = self.norm_vec()
            post_norm = s.store_norm_weight(addr(d["post_norm_vec"]), H)
            if att.startswith("mla"):
                self.add_mla(d, in_norm, post_norm, lora=att == "mla_lora")
            elif att.startswith("gqa"):
                d.update(nh=4, nkv=2, hd=16, gated=att == "gqa_gated")
                q_rows = d["nh"] * d["hd"] * (2 if d["gated"] else 1)
                d["q"], d["k"], d["v"] = self.weight(q_rows, H), self.weight(32, H), self.weight(32, H)
                d["o"] = self.weight(H, 64)
                d["qn"], d["kn"] = self.norm_vec(16), self.norm_vec(16)
                d["scale"] = np.float32(0.25)
                s.add_decode_gqa_layer(in_norm, post_norm, d["q"], d["k"], d["v"], d["o"], addr(d["qn"]), 16,
                                       addr(d["kn"]), 16, d["gated"], 4, 2, 16, d["scale"])
                d["kc"] = np.zeros((MAX_SEQ, 2, 16), np.float32)
                d["vc"] = np.zeros((MAX_SEQ, 2, 16), np.float32)
            else:
                nk, nv, dk, dv, hr, kd = 2, 4, 16, 16, 2, 4
                d.update(nk=nk, nv=nv, dk=dk, dv=dv, hr=hr, kd=kd, scale=np.float32(dk ** -0.5))
                conv_dim = 2 * nk * dk + nv * dv
                d["qkvz"], d["ba"] = self.weight(nk * (2 * dk + 2 * hr * dv), H), self.weight(2 * nv, H)
                d["out"] = self.weight(H, nv * dv)
                d["conv_w"] = self.rand(conv_dim, kd, scale=0.5)
                d["a_log"], d["dt_bias"] = self.rand(nv, scale=0.5), self.rand(nv, scale=0.5)
                d["gnorm"] = self.norm_vec(nv * dv)
                s.add_decode_la_layer(in_norm, post_norm, d["qkvz"], d["ba"], d["out"], addr(d["conv_w"]),
                                      addr(d["a_log"]), addr(d["dt_bias"]), addr(d["gnorm"]), nk, nv, dk, dv, hr, kd,
                                      d["scale"])
                d["conv"] = np.zeros((conv_dim, kd), np.float32)
                d["recur"] = np.zeros((nv, dk, dv), np.float32)
            if mlp == "dense":
                d["gate"], d["up"], d["down"] = self.weight(64, H), self.weight(64, H), self.weight(H, 64)
                s.set_decode_layer_dense(i, d["gate"], d["up"], d["down"])
            else:
                d["router"] = self.rand(6, H, scale=0.3)
                d["corr"] = self.rand(6, scale=0.1) if corr else None
                route = s.store_route_weight(addr(d["router"]), 6, H, None, 0,
                                             None if d["corr"] is None else addr(d["corr"]), 0 if d["corr"] is None else 6)
                d["moe_idx"] = moe_idx
                moe_idx += 1
                kw = {}
                if mlp in ("moe_shared", "moe_shared_gate"):
                    kw["shared_gate_up_wid"] = d["sgu"] = self.weight(64, H)
                    kw["shared_down_wid"] = d["sdown"] = self.weight(H, 32)
                if mlp == "moe_shared_gate":
                    kw["shared_gate_wid"] = d["sgate"] = self.weight(1, H)
                s.set_decode_layer_moe(i, route, d["moe_idx"], **kw)
            self.spec.append(d)
        if n_moe:
            s.set_moe_store(self.engine)
        s.finalize_decode()
        ptr = lambda key: [addr(d[key]) if key in d else 0 for d in self.spec]
        s.set_decode_state(0, MAX_SEQ, ptr("kc"), ptr("vc"), ptr("conv"), ptr("recur"), ptr("ckv"), ptr("kpe"))
        # the reference's own copies of every cache and state
        self.ref_state = [{k: d[k].astype(np.float64).copy() for k in ("kc", "vc", "conv", "recur", "ckv", "kpe") if k in d}
                          for d in self.spec]

    def add_mla(self, d, in_norm, post_norm, lora):
        nh, rank, nope, rope, vhd = 2, 32, 16, 8, 32
        d.update(nh=nh, rank=rank, nope=nope, rope=rope, vhd=vhd, lora=lora, scale=np.float32(0.2))
        q_rows = nh * (nope + rope)
        if lora:
            d["qa"], d["qb"] = self.weight(32, H), self.weight(q_rows, 32)
            d["qa_norm"] = self.norm_vec(32)
        else:
            d["qp"] = self.weight(q_rows, H)
        d["kva"], d["o"] = self.weight(rank + rope, H), self.weight(H, nh * vhd)
        d["kva_norm"] = self.norm_vec(rank)
        d["wkc"] = ref.bf16_round(self.rand(nh, nope, rank))
        d["wvc"] = ref.bf16_round(self.rand(nh, vhd, rank))
        ang = np.arange(MAX_SEQ)[:, None] * (1.0 / 500 ** (np.arange(rope // 2) / (rope // 2)))[None]
        d["rcos"], d["rsin"] = np.cos(ang).astype(np.float32), np.sin(ang).astype(np.float32)
        self.keep += [d["wkc"], d["wvc"], d["rcos"], d["rsin"]]
        qa_norm = d.get("qa_norm")
        self.store.add_decode_mla_layer(
            in_norm, post_norm, d["kva"], d["o"], None if lora else d["qp"], d["qa"] if lora else None,
            d["qb"] if lora else None, addr(d["wkc"]), d["wkc"].size, addr(d["wvc"]), d["wvc"].size,
            addr(d["kva_norm"]), rank, 0 if qa_norm is None else addr(qa_norm), 0 if qa_norm is None else 32,
            addr(d["rcos"]), addr(d["rsin"]), d["rcos"].size, MAX_SEQ, nh, rank, nope, rope, vhd, d["scale"])
        d["ckv"] = np.zeros((MAX_SEQ, rank), np.float32)
        d["kpe"] = np.zeros((MAX_SEQ, rope), np.float32)

    def rand(self, *shape, scale=0.2):
        a = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        self.keep.append(a)
        return a

    def norm_vec(self, n=H):
        return self.rand(n, scale=0.1) + np.float32(1)

    def weight(self, rows, cols):
        w = self.rand(rows, cols)
        wid = self.store.store_weight_f32(addr(w), rows, cols, 4)
        self.W[wid] = quantize_weight(w, G, 4)
        return wid

    def mm(self, wid, x):
        return self.W[wid] @ quantize_act(np.asarray(x, np.float32), G)

    # ---- the reference step ----

    def ref_gqa(self, d, st, x, pos):
        nh, nkv, hd = d["nh"], d["nkv"], d["hd"]
        q = self.mm(d["q"], x).reshape(nh, -1)
        gate = q[:, hd:] if d["gated"] else None
        q = q[:, :hd]
        k = self.mm(d["k"], x).reshape(nkv, hd)
        v = self.mm(d["v"], x).reshape(nkv, hd)
        q = np.stack([rms(h, d["qn"]) for h in q])
        k = np.stack([rms(h, d["kn"]) for h in k])
        c, sn, hf = self.cos[pos], self.sin[pos], self.half
        for a in (q, k):
            x1, x2 = a[:, :hf].copy(), a[:, hf:2 * hf].copy()
            a[:, :hf], a[:, hf:2 * hf] = x1 * c - x2 * sn, x1 * sn + x2 * c
        st["kc"][pos], st["vc"][pos] = k, v
        out = np.zeros((nh, hd))
        for h in range(nh):
            kv = h // (nh // nkv)
            sc = st["kc"][:pos + 1, kv] @ q[h] * float(d["scale"])
            p = np.exp(sc - sc.max())
            out[h] = (p / p.sum()) @ st["vc"][:pos + 1, kv]
        if gate is not None:
            out = out * sigmoid(gate)
        return self.mm(d["o"], out.ravel())

    def ref_mla(self, d, st, x, pos):
        nh, rank, nope, rope = d["nh"], d["rank"], d["nope"], d["rope"]
        kv = self.mm(d["kva"], x)
        ckv, kpe = rms(kv[:rank], d["kva_norm"]), kv[rank:]
        if d["lora"]:
            q = self.mm(d["qb"], rms(self.mm(d["qa"], x), d["qa_norm"]))
        else:
            q = self.mm(d["qp"], x)
        q = q.reshape(nh, nope + rope)
        c, sn, hf = d["rcos"][pos], d["rsin"][pos], rope // 2

        def rot(v):  # interleaved pairs -> halves, then rotate
            a, b = v[0::2], v[1::2]
            return np.concatenate([a * c - b * sn, a * sn + b * c])
        kpe = rot(kpe)
        q_pe = np.stack([rot(q[h, nope:]) for h in range(nh)])
        wkc = ref.bf16_to_f32(d["wkc"]).astype(np.float64)
        wvc = ref.bf16_to_f32(d["wvc"]).astype(np.float64)
        st["ckv"][pos], st["kpe"][pos] = ckv, kpe
        out = []
        for h in range(nh):
            q_abs = q[h, :nope] @ wkc[h]
            sc = (st["kpe"][:pos + 1] @ q_pe[h] + st["ckv"][:pos + 1] @ q_abs) * float(d["scale"])
            p = np.exp(sc - sc.max())
            out.append(wvc[h] @ ((p / p.sum()) @ st["ckv"][:pos + 1]))
        return self.mm(d["o"], np.concatenate(out))

    def ref_la(self, d, st, x):
        qkvz, ba = self.mm(d["qkvz"], x), self.mm(d["ba"], x)
        conv, q, k, v, z, g, beta = reference_conv(qkvz, ba, st["conv"], d["conv_w"], d["a_log"], d["dt_bias"],
                                                   float(d["scale"]), d["nk"], d["nv"], d["dk"], d["dv"], d["hr"],
                                                   d["kd"])
        st["conv"] = conv
        st["recur"], out = reference_recurrent(st["recur"], q, k, v, g, beta)
        w = d["gnorm"].reshape(d["nv"], d["dv"])
        gated = np.stack([rms(out[h], w[h]) * silu(z[h]) for h in range(d["nv"])])
        return self.mm(d["out"], gated.ravel())

    def ref_moe(self, d, kind, x):
        logits = (d["router"].astype(np.float64) @ x).astype(np.float32)
        if self.scoring == 0:
            ids, w = ref.route(logits, "sigmoid", self.norm_topk, 2, bias=d["corr"])
        else:
            ids, w = ref.route(logits, "softmax", self.norm_topk, 2)
        act = ref.bf16_round(np.asarray(x, np.float32))
        out = self.engine_model.forward(d["moe_idx"], act, ids, w, with_shared=False).astype(np.float64) * self.rsf
        if kind != "moe":
            gu = self.mm(d["sgu"], x)
            shared = self.mm(d["sdown"], silu(gu[:32]) * gu[32:])
            if kind == "moe_shared_gate":
                shared = shared * sigmoid(self.mm(d["sgate"], x)[0])
            out = out + shared
        return out

    def reference_step(self, token, pos):
        hidden = self.embedding[token].astype(np.float64)
        residual = None
        for d, st, (att, mlp) in zip(self.spec, self.ref_state, self.layers):
            residual = hidden if residual is None else residual + hidden
            x = rms(residual, d["in_norm_vec"])
            if att.startswith("mla"):
                a = self.ref_mla(d, st, x, pos)
            elif att.startswith("gqa"):
                a = self.ref_gqa(d, st, x, pos)
            else:
                a = self.ref_la(d, st, x)
            residual = residual + a
            x = rms(residual, d["post_norm_vec"])
            if mlp == "dense":
                hidden = self.mm(d["down"], silu(self.mm(d["gate"], x)) * self.mm(d["up"], x))
            else:
                hidden = self.ref_moe(d, mlp, x)
        x = rms(residual + hidden, self.final_norm)
        return self.mm(self.lm, x)

    def step(self, token, pos):
        out = np.full(VOCAB, np.nan, np.float32)
        self.store.decode_step(token, pos, addr(out))
        return out


KINDS = {
    "mla_dense_moe": dict(layers=[("mla", "dense"), ("mla_lora", "moe_shared")], scoring=0, norm_topk=False,
                          corr=True),
    "gqa_dense_moe": dict(layers=[("gqa", "dense"), ("gqa", "moe")], scoring=1, norm_topk=True),
    "hybrid_shared_gate": dict(layers=[("la", "moe_shared_gate"), ("la", "dense"), ("gqa_gated", "moe_shared")],
                               scoring=0, norm_topk=True, rsf=2.5, corr=True),
}
