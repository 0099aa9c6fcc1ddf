#!/usr/bin/env python3
"""Independent reference of the speech engine's frame generation, written from the formulas with
numpy only (its own safetensors and config readers; no code shared with the C++ engine).

Covers: the text-side embeddings (text projection with SiLU), the default and streaming prompt
layouts with a preset speaker, an x-vector voice or an in-context voice (transcript and reference
frames), the Talker (prefill with f32 keys/values, steps over a bf16-truncated cache), the
codebook-0 logit shaping (clamp, control-token mask, end-of-speech rules v1/v2/topk), the sampler
(repetition penalty, temperature, top-k, top-p, 32-bit LCG draw) and the greedy Code Predictor.

Usage:
  tts_generate_reference.py cp MODEL_DIR IN_DIR OUT_DIR
      IN_DIR/hidden.bin (frames x hidden f32), IN_DIR/code0.bin (frames i32),
      optional IN_DIR/forced.bin (frames x 15 i32)
      -> OUT_DIR/cp_logits.bin (frames x 15 x 2048 f32), OUT_DIR/codes.bin (frames x 15 i32)
  tts_generate_reference.py generate MODEL_DIR SETTINGS_JSON OUT_DIR
      -> OUT_DIR/logits0.bin (frames x 3072 f32, shaped, before sampling),
         OUT_DIR/codes.bin (frames x 16 i32), OUT_DIR/cp_logits.bin (frames x 15 x 2048 f32)
"""
import json
import os
import struct
import sys

import numpy as np

F32 = np.float32
VOCAB0 = 3072
BOOKS = 2048
EOS = 2150


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read()
    (hlen,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + hlen].decode("utf-8"))
    base = 8 + hlen
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        buf = raw[base + a:base + b]
        shape = tuple(info["shape"])
        if info["dtype"] == "BF16":
            bits = np.frombuffer(buf, dtype="<u2").astype(np.uint32) << 16
            out[name] = bits.view(F32).reshape(shape)
        elif info["dtype"] == "F32":
            out[name] = np.frombuffer(buf, dtype="<f4").reshape(shape).astype(F32)
        else:
            raise SystemExit("unsupported dtype " + info["dtype"])
    return out


def bf16_trunc(x):
    x = np.ascontiguousarray(x, dtype=F32)
    return (x.view(np.uint32) & np.uint32(0xFFFF0000)).view(F32)


def rms_norm(x, w, eps):
    x = x.astype(F32)
    ms = np.mean(x.astype(np.float64) ** 2, axis=-1, keepdims=True)
    return (x / np.sqrt(ms + eps)).astype(F32) * w


def silu(x):
    return (x / (F32(1) + np.exp(-x))).astype(F32)


def rope_tables(theta, head_dim, positions):
    half = head_dim // 2
    inv = (F32(theta) ** (F32(-1) * np.arange(0, half, dtype=F32) * F32(2) * F32(1.0 / head_dim))).astype(F32)
    ang = (np.arange(positions, dtype=F32)[:, None] * inv[None, :]).astype(F32)
    return np.cos(ang).astype(F32), np.sin(ang).astype(F32)


def rotate(x, heads, hd, c, s):
    """x: (heads*hd,), c/s: (hd/2,) of one position (NeoX halves)."""
    v = x.reshape(heads, hd)
    half = hd // 2
    x1, x2 = v[:, :half].copy(), v[:, half:].copy()
    out = np.empty_like(v)
    out[:, :half] = c * x1 - s * x2
    out[:, half:] = s * x1 + c * x2
    return out.reshape(-1)


class Stack:
    """A Qwen3-style decoder stack (Talker or Code Predictor) with its own key/value cache."""

    def __init__(self, w, prefix, layers, heads, kv_heads, hd, eps, theta, positions):
        self.L = []
        for l in range(layers):
            p = "%s.layers.%d." % (prefix, l)
            self.L.append({
                "q": w[p + "self_attn.q_proj.weight"], "k": w[p + "self_attn.k_proj.weight"],
                "v": w[p + "self_attn.v_proj.weight"], "o": w[p + "self_attn.o_proj.weight"],
                "qn": w[p + "self_attn.q_norm.weight"], "kn": w[p + "self_attn.k_norm.weight"],
                "in": w[p + "input_layernorm.weight"], "post": w[p + "post_attention_layernorm.weight"],
                "gate": w[p + "mlp.gate_proj.weight"], "up": w[p + "mlp.up_proj.weight"],
                "down": w[p + "mlp.down_proj.weight"],
            })
        self.heads, self.kvh, self.hd, self.eps = heads, kv_heads, hd, eps
        self.cos, self.sin = rope_tables(theta, hd, positions)
        self.reset()

    def reset(self):
        self.K = [[] for _ in self.L]
        self.V = [[] for _ in self.L]

    def _qk(self, lw, xn, pos):
        q = (lw["q"] @ xn).astype(F32)
        k = (lw["k"] @ xn).astype(F32)
        v = (lw["v"] @ xn).astype(F32)
        q = rms_norm(q.reshape(self.heads, self.hd), lw["qn"], self.eps).reshape(-1)
        k = rms_norm(k.reshape(self.kvh, self.hd), lw["kn"], self.eps).reshape(-1)
        q = rotate(q, self.heads, self.hd, self.cos[pos], self.sin[pos])
        k = rotate(k, self.kvh, self.hd, self.cos[pos], self.sin[pos])
        return q, k, v

    def _attend(self, q, keys, values):
        group = self.heads // self.kvh
        out = np.zeros(self.heads * self.hd, dtype=F32)
        scale = F32(1.0 / np.sqrt(self.hd))
        for h in range(self.heads):
            g = h // group
            qh = q[h * self.hd:(h + 1) * self.hd]
            ks = keys[:, g * self.hd:(g + 1) * self.hd]
            vs = values[:, g * self.hd:(g + 1) * self.hd]
            sc = (ks.astype(np.float64) @ qh.astype(np.float64)) * scale
            p = np.exp(sc - sc.max())
            p /= p.sum()
            out[h * self.hd:(h + 1) * self.hd] = (p @ vs.astype(np.float64)).astype(F32)
        return out

    def _mlp(self, lw, xn):
        g = (lw["gate"] @ xn).astype(F32)
        u = (lw["up"] @ xn).astype(F32)
        return (lw["down"] @ (silu(g) * u)).astype(F32)

    def step(self, x, pos):
        """One position through every layer over the bf16-truncated cache; returns the residual."""
        x = x.astype(F32).copy()
        for li, lw in enumerate(self.L):
            xn = rms_norm(x, lw["in"], self.eps)
            q, k, v = self._qk(lw, xn, pos)
            while len(self.K[li]) <= pos:
                self.K[li].append(None)
                self.V[li].append(None)
            self.K[li][pos] = bf16_trunc(k)
            self.V[li][pos] = bf16_trunc(v)
            att = self._attend(q, np.stack(self.K[li][:pos + 1]), np.stack(self.V[li][:pos + 1]))
            x = x + (lw["o"] @ att).astype(F32)
            x = x + self._mlp(lw, rms_norm(x, lw["post"], self.eps))
        return x

    def prefill(self, rows):
        """All prompt rows at once: attention over f32 keys/values; the cache keeps bf16 copies."""
        X = rows.astype(F32).copy()
        n = X.shape[0]
        self.reset()
        for li, lw in enumerate(self.L):
            Q, Kf, Vf = [], [], []
            for i in range(n):
                q, k, v = self._qk(lw, rms_norm(X[i], lw["in"], self.eps), i)
                Q.append(q), Kf.append(k), Vf.append(v)
            Kf, Vf = np.stack(Kf), np.stack(Vf)
            self.K[li] = [bf16_trunc(Kf[i]) for i in range(n)]
            self.V[li] = [bf16_trunc(Vf[i]) for i in range(n)]
            for i in range(n):
                att = self._attend(Q[i], Kf[:i + 1], Vf[:i + 1])
                X[i] = X[i] + (lw["o"] @ att).astype(F32)
                X[i] = X[i] + self._mlp(lw, rms_norm(X[i], lw["post"], self.eps))
        return X[-1]


class Model:
    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json")) as f:
            cfg = json.load(f)["talker_config"]
        cp = cfg["code_predictor_config"]
        self.w = read_safetensors(os.path.join(model_dir, "model.safetensors"))
        w = self.w
        self.H, self.eps, self.theta = cfg["hidden_size"], F32(cfg["rms_norm_eps"]), cfg["rope_theta"]
        self.C = cp["hidden_size"]
        self.talker = Stack(w, "talker.model", cfg["num_hidden_layers"], cfg["num_attention_heads"],
                            cfg["num_key_value_heads"], cfg["head_dim"], self.eps, self.theta, 8192)
        self.cp = Stack(w, "talker.code_predictor.model", cp["num_hidden_layers"], cp["num_attention_heads"],
                        cp["num_key_value_heads"], cp["head_dim"], self.eps, self.theta, 64)
        self.codec_emb = w["talker.model.codec_embedding.weight"]
        self.codec_head = w["talker.codec_head.weight"]
        self.talker_norm = w["talker.model.norm.weight"]
        self.cp_norm = w["talker.code_predictor.model.norm.weight"]
        self.heads = [w["talker.code_predictor.lm_head.%d.weight" % j] for j in range(15)]
        self.cp_emb = [w["talker.code_predictor.model.codec_embedding.%d.weight" % j] for j in range(15)]
        self.mtp_w = w.get("talker.code_predictor.small_to_mtp_projection.weight")
        self.mtp_b = w.get("talker.code_predictor.small_to_mtp_projection.bias")

    def project(self, x):
        if self.mtp_w is None:
            return x.astype(F32)
        y = (self.mtp_w @ x).astype(F32)
        return y + self.mtp_b if self.mtp_b is not None else y

    def text_embed(self, token):
        w = self.w
        row = w["talker.model.text_embedding.weight"][token]
        h = (w["talker.text_projection.linear_fc1.weight"] @ row).astype(F32) + w["talker.text_projection.linear_fc1.bias"]
        h = silu(h)
        return (w["talker.text_projection.linear_fc2.weight"] @ h).astype(F32) + w["talker.text_projection.linear_fc2.bias"]

    def code_predictor(self, hidden, c0, forced=None):
        self.cp.reset()
        logits = np.zeros((15, BOOKS), dtype=F32)
        codes = []
        x = self.cp.step(self.project(hidden), 0)
        # An out-of-range token is a zero input (not the projection of a zero row).
        e0 = self.project(self.codec_emb[c0]) if 0 <= c0 < VOCAB0 else np.zeros(self.C, dtype=F32)
        x = self.cp.step(e0, 1)
        for j in range(15):
            if j > 0:
                prev = forced[j - 1] if forced is not None else codes[j - 1]
                e = self.cp_emb[j - 1][prev] if 0 <= prev < BOOKS else None
                x = self.cp.step(self.project(e) if e is not None else np.zeros(self.C, dtype=F32), j + 1)
            lg = (self.heads[j] @ rms_norm(x, self.cp_norm, self.eps)).astype(F32)
            logits[j] = lg
            codes.append(int(np.argmax(lg)))
        return logits, codes


def shape_logits(lg, t, n, s):
    lg = np.where(np.isnan(lg), F32(-100), np.clip(lg, -100, 100)).astype(F32)
    keep = lg[EOS]
    lg[2048:] = F32(-1e30)
    lg[EOS] = keep
    strat = s["eos_strategy"]
    if strat == 0:
        return lg
    if t < s["eos_suppress_frames"]:
        lg[EOS] = F32(-1e30)
        return lg
    if strat in (1, 2):
        E = F32(s["eos_frames_per_token"]) * F32(n)
        if strat == 2:
            E = E + F32(s["eos_v2_offset"])
        start = F32(s["eos_ramp_factor"]) * E
        if E > 0 and F32(t) > start:
            lg[EOS] += min(F32(s["eos_slope"]) * (F32(t) - start), F32(s["eos_cap"]))
    elif strat == 3:
        K = s["eos_topk"] if s["eos_topk"] >= 1 else 50
        M = min(K, len(lg), 64)
        thr = np.sort(lg)[::-1][M - 1]
        if lg[EOS] < thr:
            lg[EOS] = thr
    return lg


class Sampler:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def sample(self, logits, history, top_k, temperature, top_p, penalty):
        lg = logits.astype(F32).copy()
        n = len(lg)
        if penalty != 1.0:
            for t in history:
                if 0 <= t < n:
                    lg[t] = lg[t] * F32(1.0 / penalty) if lg[t] > 0 else lg[t] * F32(penalty)
        if temperature < 1e-6:
            return int(np.argmax(lg))
        m = lg.max()
        p = np.exp((lg - m) * F32(1.0 / temperature)).astype(F32)
        p = p / p.sum(dtype=F32)
        if 0 < top_k < n:
            v = np.sort(p)[::-1][top_k - 1]
            p[p < v] = 0
        if 0 < top_p < 1:
            order = sorted(range(n), key=lambda i: (-p[i], i))
            acc = F32(0)
            for rank, i in enumerate(order):
                acc = F32(acc + p[i])
                if acc > top_p:
                    for j in order[rank + 1:]:
                        p[j] = 0
                    break
        tot = p.sum(dtype=F32)
        if tot > 0:
            p = p / tot
        self.state = (self.state * 1103515245 + 12345) & 0xFFFFFFFF
        r = F32(((self.state >> 16) & 0x7FFF) / 32768.0)
        acc = F32(0)
        for i in range(n):
            acc = F32(acc + p[i])
            if acc > r:
                return i
        return n - 1


def l2(v):
    return F32(np.sqrt(np.sum(np.asarray(v, dtype=np.float64) ** 2)))


def frame_embedding(model, codes):
    e = model.codec_emb[codes[0]].copy()
    for k in range(1, 16):
        e = e + model.cp_emb[k - 1][codes[k]]
    return e


def build_prompt(model, s, text_ids):
    """Prompt rows and the trailing text rows of the layouts without an instruction."""
    pad, bos, eos_t = model.text_embed(151671), model.text_embed(151672), model.text_embed(151673)
    rows = [model.text_embed(t) for t in (151644, 77091, 198)]
    lang = s["language_id"]
    P = [2155, 2156, 2157] if lang < 0 else [2154, 2156, lang, 2157]
    xv = s.get("xvector")
    P += [None if xv else s["speaker_id"], 2148]
    for i, cid in enumerate(P):
        text_part = pad if i + 1 < len(P) else bos
        if cid is None:
            x = np.asarray(xv, dtype=F32)
            raw, target = l2(x), l2(model.codec_emb[3061])
            scale = target / raw if (raw > 0.1 and target > 0.1) else F32(1)
            rows.append(text_part + F32(scale) * x)
        else:
            rows.append(text_part + model.codec_emb[cid])
    ref_codes = s.get("ref_codes") or []
    ref_ids = list(s["ref_text"].encode("utf-8")) if (xv and s.get("ref_text") and ref_codes) else []
    icl = bool(ref_ids)
    T = (ref_ids if icl else []) + text_ids + [151673]
    emb = lambda t: model.text_embed(t)
    trailing = []
    if not s.get("stream_layout"):
        rows += [emb(t) + model.codec_emb[2148] for t in T]
        rows.append(pad + model.codec_emb[2149])
        if icl:
            rows += [pad + frame_embedding(model, f) for f in ref_codes]
    else:
        Fs = len(ref_codes) if icl else 0
        for j in range(Fs + 1):
            text_part = emb(T[j]) if j < len(T) else pad
            codec = model.codec_emb[2149] if j == 0 else frame_embedding(model, ref_codes[j - 1])
            rows.append(text_part + codec)
        trailing = [emb(t) for t in T[Fs + 1:]]
    return rows, trailing, pad


def generate(model, s):
    H = model.H
    text_ids = list(s["text"].encode("utf-8"))
    n = len(text_ids)
    rows, trailing, pad = build_prompt(model, s, text_ids)
    rows = np.stack(rows).astype(F32)
    x = model.talker.prefill(rows)
    pos = len(rows)
    h = rms_norm(x, model.talker_norm, model.eps)
    sampler = Sampler(s["seed"])
    N = min(s["max_new_frames"], 8192 - pos)
    hist, all_logits, all_codes, all_cp = [], [], [], []
    for t in range(N):
        lg = shape_logits((model.codec_head @ h).astype(F32), t, n, s)
        all_logits.append(lg.copy())
        greedy = t < s["greedy_frames"]
        c0 = sampler.sample(lg, hist, 1 if greedy else s["top_k"], 0.0 if greedy else s["temperature"],
                            s["top_p"], s["repetition_penalty"])
        if c0 == EOS:
            break
        hist.append(c0)
        cpl, rest = model.code_predictor(h, c0)
        codes = [c0] + rest
        all_codes.append(codes)
        all_cp.append(cpl)
        text_part = trailing[t] if t < len(trailing) else pad
        x = model.talker.step(frame_embedding(model, codes) + text_part, pos)
        pos += 1
        h = rms_norm(x, model.talker_norm, model.eps)
    return all_logits, all_codes, all_cp


def main():
    mode, model_dir = sys.argv[1], sys.argv[2]
    model = Model(model_dir)
    if mode == "cp":
        in_dir, out_dir = sys.argv[3], sys.argv[4]
        hidden = np.fromfile(os.path.join(in_dir, "hidden.bin"), dtype="<f4").reshape(-1, model.H)
        c0 = np.fromfile(os.path.join(in_dir, "code0.bin"), dtype="<i4")
        fpath = os.path.join(in_dir, "forced.bin")
        forced = np.fromfile(fpath, dtype="<i4").reshape(-1, 15) if os.path.exists(fpath) else None
        logits, codes = [], []
        for i in range(len(c0)):
            lg, cs = model.code_predictor(hidden[i], int(c0[i]), None if forced is None else list(forced[i]))
            logits.append(lg), codes.append(cs)
        np.asarray(logits, dtype="<f4").tofile(os.path.join(out_dir, "cp_logits.bin"))
        np.asarray(codes, dtype="<i4").tofile(os.path.join(out_dir, "codes.bin"))
    elif mode == "generate":
        with open(sys.argv[3]) as f:
            s = json.load(f)
        out_dir = sys.argv[4]
        logits, codes, cp = generate(model, s)
        np.asarray(logits, dtype="<f4").tofile(os.path.join(out_dir, "logits0.bin"))
        np.asarray(codes, dtype="<i4").reshape(-1).tofile(os.path.join(out_dir, "codes.bin"))
        np.asarray(cp, dtype="<f4").reshape(-1).tofile(os.path.join(out_dir, "cp_logits.bin"))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
