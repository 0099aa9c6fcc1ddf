#!/usr/bin/env python3
"""Independent reference of the speech engine's Talker transformer, written from the formulas with numpy.

It writes a tiny random model in the real tensor layout (config.json + model.safetensors through its
own safetensors writer), reads it back through its own safetensors reader, and computes what the
engine must produce:

  - prefill: every prompt row through every layer with f32 keys and values (RMS norms, per-head
    q/k norms, NeoX rotary embedding, grouped-query causal attention, SwiGLU MLP); the residual
    stream after every layer, and the key/value cache stored as bf16 by truncation;
  - decode steps after the prefill: one row at a time, attention over the bf16-truncated cache,
    with the matrix-vector products of each weight format (bf16 exact; int8, Q4_0 and Q6_0 with the
    whole-vector int8 activation quantisation and integer block dots); the residual stream after
    every layer, the final-normed hidden state and the codec-head logits;
  - the quantised weight copies (int8 rows, Q4_0, Q6_0) from the independent quantisers of
    tts_kernels_quant_reference.py.

usage: qwen3_tts_talker_reference.py OUT_DIR
Writes OUT_DIR/model (the good model), OUT_DIR/bad_* (broken variants) and OUT_DIR/<mode>/*.bin.
All .bin files are raw little-endian arrays (f32, or u16 for bf16 caches, or bytes).
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tts_kernels_quant_reference as quant  # noqa: E402

F32 = np.float32

CFG = dict(text_hidden_size=96, hidden_size=64, num_hidden_layers=2, num_attention_heads=4,
           num_key_value_heads=2, head_dim=16, intermediate_size=160, rms_norm_eps=1e-6,
           rope_theta=10000.0)
TEXT_VOCAB = 200
CODEC_VOCAB = 3072
PROMPT_ROWS = 11
STEPS = 4


# ---------------------------------------------------------------- safetensors

def st_write(path, tensors):
    """tensors: list of (name, dtype 'BF16'|'F32', shape, raw bytes)."""
    header = {}
    offset = 0
    blobs = []
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(raw)]}
        offset += len(raw)
        blobs.append(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def st_read(path):
    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = data[base + a:base + b]
        if info["dtype"] == "BF16":
            arr = bf16_to_f32(np.frombuffer(raw, dtype=np.uint16))
        elif info["dtype"] == "F32":
            arr = np.frombuffer(raw, dtype=np.float32).copy()
        else:
            raise ValueError(info["dtype"])
        out[name] = arr.reshape(info["shape"])
    return out


def bf16_to_f32(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def f32_to_bf16_trunc(x):
    return (np.ascontiguousarray(x, dtype=np.float32).view(np.uint32) >> 16).astype(np.uint16)


def bf16_round(x):
    """Round to nearest even bf16 bits (used only to make the random weights)."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return u.astype(np.uint16)


# ---------------------------------------------------------------- model

def make_model(rng):
    H, TH, I = CFG["hidden_size"], CFG["text_hidden_size"], CFG["intermediate_size"]
    qd = CFG["num_attention_heads"] * CFG["head_dim"]
    kvd = CFG["num_key_value_heads"] * CFG["head_dim"]
    hd = CFG["head_dim"]
    t = []

    def mat(name, rows, cols, scale=None):
        s = scale if scale is not None else 1.0 / np.sqrt(cols)
        t.append((name, "BF16", (rows, cols), bf16_round(rng.standard_normal((rows, cols)) * s).tobytes()))

    def vec(name, n, centre=1.0, spread=0.1, dtype="BF16"):
        v = centre + spread * rng.standard_normal(n)
        raw = bf16_round(v).tobytes() if dtype == "BF16" else v.astype(np.float32).tobytes()
        t.append((name, dtype, (n,), raw))

    mat("talker.model.text_embedding.weight", TEXT_VOCAB, TH, 1.0)
    mat("talker.text_projection.linear_fc1.weight", TH, TH)
    vec("talker.text_projection.linear_fc1.bias", TH, 0.0, 0.05, "F32")
    mat("talker.text_projection.linear_fc2.weight", H, TH)
    vec("talker.text_projection.linear_fc2.bias", H, 0.0, 0.05)
    mat("talker.codec_head.weight", CODEC_VOCAB, H)
    mat("talker.model.codec_embedding.weight", CODEC_VOCAB, H, 1.0)
    vec("talker.model.norm.weight", H)
    for layer in range(CFG["num_hidden_layers"]):
        p = "talker.model.layers.%d." % layer
        mat(p + "self_attn.q_proj.weight", qd, H)
        mat(p + "self_attn.k_proj.weight", kvd, H)
        mat(p + "self_attn.v_proj.weight", kvd, H)
        mat(p + "self_attn.o_proj.weight", H, qd)
        vec(p + "self_attn.q_norm.weight", hd)
        vec(p + "self_attn.k_norm.weight", hd)
        vec(p + "input_layernorm.weight", H)
        vec(p + "post_attention_layernorm.weight", H)
        mat(p + "mlp.gate_proj.weight", I, H)
        mat(p + "mlp.up_proj.weight", I, H)
        mat(p + "mlp.down_proj.weight", H, I)
    return t


def config_json():
    talker = dict(CFG)
    talker["code_predictor_config"] = {"hidden_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
                                       "num_key_value_heads": 1, "head_dim": 16, "intermediate_size": 64}
    talker["codec_vocab_size"] = CODEC_VOCAB
    return json.dumps({"tts_model_type": "base", "talker_config": talker}, indent=1)


def write_model(folder, tensors):
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, "config.json"), "w").write(config_json())
    st_write(os.path.join(folder, "model.safetensors"), tensors)


# ---------------------------------------------------------------- arithmetic

def rms_norm(x, w, eps):
    x = x.astype(F32)
    ms = (np.sum(x.astype(np.float64) ** 2, axis=-1, keepdims=True) / x.shape[-1]).astype(F32) + F32(eps)
    return ((x * (F32(1.0) / np.sqrt(ms))) * w).astype(F32)


def rope_tables(positions):
    hd = CFG["head_dim"]
    half = hd // 2
    inv = np.array([np.float32(CFG["rope_theta"]) ** F32(-(2 * i) * F32(1.0 / hd)) for i in range(half)], dtype=F32)
    ang = (np.arange(positions, dtype=F32)[:, None] * inv[None, :]).astype(F32)
    return np.cos(ang.astype(np.float64)).astype(F32), np.sin(ang.astype(np.float64)).astype(F32)


def rope(x, heads, pos, cos, sin):
    hd = CFG["head_dim"]
    half = hd // 2
    v = x.reshape(heads, hd).astype(np.float64)
    c, s = cos[pos].astype(np.float64), sin[pos].astype(np.float64)
    x1, x2 = v[:, :half].copy(), v[:, half:].copy()
    out = np.empty_like(v)
    out[:, :half] = c * x1 - s * x2
    out[:, half:] = s * x1 + c * x2
    return out.reshape(-1).astype(F32)


def attention(q, keys, values, upto):
    """One query row (heads x hd) over key/value rows 0..upto-1 (kv_heads x hd each)."""
    nh, nkv, hd = CFG["num_attention_heads"], CFG["num_key_value_heads"], CFG["head_dim"]
    group = nh // nkv
    qh = q.reshape(nh, hd).astype(np.float64)
    k = keys[:upto].reshape(upto, nkv, hd).astype(np.float64)
    v = values[:upto].reshape(upto, nkv, hd).astype(np.float64)
    out = np.zeros((nh, hd))
    for h in range(nh):
        g = h // group
        s = (k[:, g, :] @ qh[h]) / np.sqrt(hd)
        p = np.exp(s - s.max())
        out[h] = (p / p.sum()) @ v[:, g, :]
    return out.reshape(-1).astype(F32)


def swiglu(gate, up):
    g = gate.astype(np.float64)
    return (g / (1.0 + np.exp(-g)) * up).astype(F32)


class Weights:
    def __init__(self, st):
        self.st = st
        self.layers = []
        I = CFG["intermediate_size"]
        for layer in range(CFG["num_hidden_layers"]):
            p = "talker.model.layers.%d." % layer
            g = st[p + "mlp.gate_proj.weight"]
            u = st[p + "mlp.up_proj.weight"]
            gate_up = np.empty((2 * I, g.shape[1]), dtype=F32)
            gate_up[0::2] = g
            gate_up[1::2] = u
            self.layers.append({
                "q": st[p + "self_attn.q_proj.weight"], "k": st[p + "self_attn.k_proj.weight"],
                "v": st[p + "self_attn.v_proj.weight"], "o": st[p + "self_attn.o_proj.weight"],
                "gate_up": gate_up, "down": st[p + "mlp.down_proj.weight"],
                "q_norm": st[p + "self_attn.q_norm.weight"], "k_norm": st[p + "self_attn.k_norm.weight"],
                "in_norm": st[p + "input_layernorm.weight"],
                "post_norm": st[p + "post_attention_layernorm.weight"],
            })


# ---------------------------------------------------------------- quantised matrix-vector products

def parse_q4(raw, rows, cols):
    nb = cols // 32
    d = np.zeros((rows, nb), dtype=F32)
    c = np.zeros((rows, nb * 32), dtype=np.int64)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(rows, nb, 18)
    for r in range(rows):
        for k in range(nb):
            d[r, k] = quant.f16_value(int(b[r, k, 0]) | (int(b[r, k, 1]) << 8))
            qs = b[r, k, 2:].astype(np.int64)
            c[r, k * 32:(k + 1) * 32:2] = (qs & 15) - 8
            c[r, k * 32 + 1:(k + 1) * 32:2] = (qs >> 4) - 8
    return d, c


def parse_q6(raw, rows, cols):
    nb = cols // 32
    d = np.zeros((rows, nb), dtype=F32)
    c = np.zeros((rows, nb * 32), dtype=np.int64)
    b = np.frombuffer(raw, dtype=np.uint8).reshape(rows, nb, 26)
    for r in range(rows):
        for k in range(nb):
            d[r, k] = quant.f16_value(int(b[r, k, 0]) | (int(b[r, k, 1]) << 8))
            for j in range(32):
                lo = (int(b[r, k, 2 + j // 2]) >> ((j % 2) * 4)) & 15
                hi = (int(b[r, k, 18 + (j % 4) + 4 * (j // 16)]) >> (2 * ((j // 4) % 4))) & 3
                c[r, k * 32 + j] = ((hi << 4) | lo) - 32
    return d, c


class QMat:
    """One weight matrix in one format, with its product."""

    def __init__(self, w, fmt):
        self.w, self.fmt = w, fmt
        rows, cols = w.shape
        if fmt == "i8":
            self.codes, self.scales = quant.quant_int8(w)
            self.raw = self.codes.tobytes()
        elif fmt == "q4":
            self.raw = quant.quant_q4_0(w)
            self.d, self.c = parse_q4(self.raw, rows, cols)
        elif fmt == "q6":
            self.raw = quant.quant_q6_0(w)
            self.d, self.c = parse_q6(self.raw, rows, cols)

    def dequant(self):
        if self.fmt == "bf16":
            return self.w
        if self.fmt == "i8":
            return (self.codes.astype(F32) * self.scales[:, None]).astype(F32)
        rows, cols = self.w.shape
        return (self.c.astype(F32).reshape(rows, -1, 32) * self.d[:, :, None]).reshape(rows, cols).astype(F32)

    def matvec(self, x):
        if self.fmt == "bf16":
            return (self.w.astype(np.float64) @ x.astype(np.float64)).astype(F32)
        codes, sx = quant.quant_act(x.astype(F32))
        xc = codes.astype(np.int64)
        if self.fmt == "i8":
            dots = self.codes.astype(np.int64) @ xc
            return ((sx * self.scales).astype(F32) * dots.astype(F32)).astype(F32)
        rows, cols = self.w.shape
        nb = cols // 32
        dots = (self.c.reshape(rows, nb, 32) * xc.reshape(1, nb, 32)).sum(axis=2)  # exact int per block
        acc = (dots.astype(np.float64) * self.d.astype(np.float64)).sum(axis=1)
        return (acc * np.float64(sx)).astype(F32)


# ---------------------------------------------------------------- the Talker

def prefill(wt, emb, cos, sin):
    """Returns per-layer residual rows, the bf16 key/value caches (per layer) and the last residual row."""
    eps = CFG["rms_norm_eps"]
    nh, nkv, hd = CFG["num_attention_heads"], CFG["num_key_value_heads"], CFG["head_dim"]
    I = CFG["intermediate_size"]
    n = emb.shape[0]
    x = emb.astype(F32).copy()
    states, kcache, vcache = [], [], []
    for ly in wt.layers:
        xn = rms_norm(x, ly["in_norm"], eps)
        q = (xn.astype(np.float64) @ ly["q"].T.astype(np.float64)).astype(F32)
        k = (xn.astype(np.float64) @ ly["k"].T.astype(np.float64)).astype(F32)
        v = (xn.astype(np.float64) @ ly["v"].T.astype(np.float64)).astype(F32)
        q = rms_norm(q.reshape(n, nh, hd), ly["q_norm"], eps).reshape(n, -1)
        k = rms_norm(k.reshape(n, nkv, hd), ly["k_norm"], eps).reshape(n, -1)
        q = np.stack([rope(q[i], nh, i, cos, sin) for i in range(n)])
        k = np.stack([rope(k[i], nkv, i, cos, sin) for i in range(n)])
        kcache.append(f32_to_bf16_trunc(k))
        vcache.append(f32_to_bf16_trunc(v))
        att = np.stack([attention(q[i], k, v, i + 1) for i in range(n)])
        x = (x + (att.astype(np.float64) @ ly["o"].T.astype(np.float64)).astype(F32)).astype(F32)
        xn = rms_norm(x, ly["post_norm"], eps)
        gu = (xn.astype(np.float64) @ ly["gate_up"].T.astype(np.float64)).astype(F32)
        act = swiglu(gu[:, 0::2], gu[:, 1::2])
        assert act.shape[1] == I
        x = (x + (act.astype(np.float64) @ ly["down"].T.astype(np.float64)).astype(F32)).astype(F32)
        states.append(x.copy())
    return states, kcache, vcache


def step(wt, qmats, x_in, pos, kcache, vcache, cos, sin, norm_w):
    """One decode step; appends to the bf16 caches (lists of u16 arrays). Returns (states, hidden)."""
    eps = CFG["rms_norm_eps"]
    nh, nkv, hd = CFG["num_attention_heads"], CFG["num_key_value_heads"], CFG["head_dim"]
    x = x_in.astype(F32).copy()
    states = []
    for l, ly in enumerate(wt.layers):
        qm = qmats[l]
        xn = rms_norm(x, ly["in_norm"], eps)
        q = rms_norm(qm["q"].matvec(xn).reshape(nh, hd), ly["q_norm"], eps).reshape(-1)
        k = rms_norm(qm["k"].matvec(xn).reshape(nkv, hd), ly["k_norm"], eps).reshape(-1)
        v = qm["v"].matvec(xn)
        q = rope(q, nh, pos, cos, sin)
        k = rope(k, nkv, pos, cos, sin)
        kcache[l] = np.vstack([kcache[l], f32_to_bf16_trunc(k)[None, :]])
        vcache[l] = np.vstack([vcache[l], f32_to_bf16_trunc(v)[None, :]])
        att = attention(q, bf16_to_f32(kcache[l]), bf16_to_f32(vcache[l]), pos + 1)
        x = (x + qm["o"].matvec(att)).astype(F32)
        xn = rms_norm(x, ly["post_norm"], eps)
        gu = qm["gate_up"].matvec(xn)
        act = swiglu(gu[0::2], gu[1::2])
        x = (x + qm["down"].matvec(act)).astype(F32)
        states.append(x.copy())
    return states, rms_norm(x, norm_w, eps)


MODES = {
    # mode: per-layer formats of the decode step
    "bf16": ["bf16", "bf16"],
    "int8": ["i8", "i8"],
    "q4": ["q4", "q4"],
    "mixed": ["q6", "i8"],  # plan "8=1 rest=6"
}


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(20261217)
    tensors = make_model(rng)
    write_model(os.path.join(out, "model"), tensors)

    # Broken variants: layer 1's up projection stored as f32, a k_proj of the wrong shape, a missing norm.
    up = "talker.model.layers.1.mlp.up_proj.weight"
    v1 = [(n, "F32", s, bf16_to_f32(np.frombuffer(r, dtype=np.uint16)).tobytes()) if n == up else (n, d, s, r)
          for n, d, s, r in tensors]
    write_model(os.path.join(out, "bad_up_f32"), v1)
    kp = "talker.model.layers.0.self_attn.k_proj.weight"
    v2 = [(n, d, (s[0] - 1, s[1]), r[: (s[0] - 1) * s[1] * 2]) if n == kp else (n, d, s, r) for n, d, s, r in tensors]
    write_model(os.path.join(out, "bad_k_shape"), v2)
    v3 = [x for x in tensors if x[0] != "talker.model.layers.1.post_attention_layernorm.weight"]
    write_model(os.path.join(out, "bad_missing_norm"), v3)
    head = "talker.codec_head.weight"
    v4 = [(n, d, (s[0] // 2, s[1]), r[: len(r) // 2]) if n == head else (n, d, s, r) for n, d, s, r in tensors]
    write_model(os.path.join(out, "bad_head_rows"), v4)
    # An optional text projection matrix in f32 is left unused; the model still loads.
    fc1 = "talker.text_projection.linear_fc1.weight"
    v5 = [(n, "F32", s, bf16_to_f32(np.frombuffer(r, dtype=np.uint16)).tobytes()) if n == fc1 else (n, d, s, r)
          for n, d, s, r in tensors]
    write_model(os.path.join(out, "fc1_f32"), v5)

    st = st_read(os.path.join(out, "model", "model.safetensors"))
    wt = Weights(st)
    H = CFG["hidden_size"]
    prompt = rng.standard_normal((PROMPT_ROWS, H)).astype(F32)
    steps = rng.standard_normal((STEPS, H)).astype(F32)
    prompt.tofile(os.path.join(out, "prompt.bin"))
    steps.tofile(os.path.join(out, "steps.bin"))
    cos, sin = rope_tables(64)
    head = st["talker.codec_head.weight"]
    norm_w = st["talker.model.norm.weight"]

    states, kc, vc = prefill(wt, prompt, cos, sin)
    for l in range(len(states)):
        states[l].tofile(os.path.join(out, "prefill_layer%d.bin" % l))
        kc[l].tofile(os.path.join(out, "prefill_k%d.bin" % l))
        vc[l].tofile(os.path.join(out, "prefill_v%d.bin" % l))

    for mode, fmts in MODES.items():
        d = os.path.join(out, mode)
        os.makedirs(d, exist_ok=True)
        qmats = []
        for l, ly in enumerate(wt.layers):
            mats = {name: QMat(ly[name], fmts[l]) for name in ("q", "k", "v", "o", "gate_up", "down")}
            qmats.append(mats)
            for name, qm in mats.items():
                if qm.fmt == "i8":
                    open(os.path.join(d, "w%d_%s.i8" % (l, name)), "wb").write(qm.raw)
                    qm.scales.tofile(os.path.join(d, "w%d_%s.scale" % (l, name)))
                elif qm.fmt in ("q4", "q6"):
                    open(os.path.join(d, "w%d_%s.%s" % (l, name, qm.fmt)), "wb").write(qm.raw)
        kcs, vcs = list(kc), list(vc)
        for s in range(STEPS):
            st_states, hidden = step(wt, qmats, steps[s], PROMPT_ROWS + s, kcs, vcs, cos, sin, norm_w)
            for l, x in enumerate(st_states):
                x.tofile(os.path.join(d, "step%d_layer%d.bin" % (s, l)))
            hidden.tofile(os.path.join(d, "step%d_hidden.bin" % s))
            logits = (head.astype(np.float64) @ hidden.astype(np.float64)).astype(F32)
            logits.tofile(os.path.join(d, "step%d_logits.bin" % s))
        if mode == "int8":
            # The quantised prefill: the same prompt on the dequantised int8 copies, then the steps.
            deq = Weights(st)
            for l, ly in enumerate(deq.layers):
                for name in ("q", "k", "v", "o", "gate_up", "down"):
                    ly[name] = qmats[l][name].dequant()
            d2 = os.path.join(out, "int8pq")
            os.makedirs(d2, exist_ok=True)
            pq_states, pq_k, pq_v = prefill(deq, prompt, cos, sin)
            for l in range(len(pq_states)):
                pq_states[l].tofile(os.path.join(d2, "prefill_layer%d.bin" % l))
            kcs, vcs = list(pq_k), list(pq_v)
            for s in range(STEPS):
                st_states, hidden = step(wt, qmats, steps[s], PROMPT_ROWS + s, kcs, vcs, cos, sin, norm_w)
                for l, x in enumerate(st_states):
                    x.tofile(os.path.join(d2, "step%d_layer%d.bin" % (s, l)))
                hidden.tofile(os.path.join(d2, "step%d_hidden.bin" % s))
                logits = (head.astype(np.float64) @ hidden.astype(np.float64)).astype(F32)
                logits.tofile(os.path.join(d2, "step%d_logits.bin" % s))

if __name__ == "__main__":
    main()
