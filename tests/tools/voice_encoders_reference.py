#!/usr/bin/python3
"""Independent float64 reference of the speech service's two voice encoders.

  voice_encoders_reference.py speaker <model.safetensors> (<mel.f32> <frames> <out.f32>)...
      The ECAPA-TDNN speaker encoder on a frame-major frames x mel spectrogram (little-endian float32).
      Writes the embedding as float32.

  voice_encoders_reference.py speech <model.safetensors> <heads> <window> (<samples.f32> <out.bin>)...
      The speech encoder on 24 kHz samples (float32) against the 16 codebooks stored in the same file
      under the speech decoder's names (embedding_sum / max(cluster_usage, 1e-5), in float32).
      Writes int32 F, then F x 16 int32 codes, then F x 16 float64 margins: for each choice, the gap
      between the nearest and the second-nearest codeword's squared distance relative to the second.

Weights are read with a small safetensors parser of its own; every computation is float64 PyTorch,
written from the formulas: same-length reflection padding (edge not repeated, indices clamped for
short rows), Res2Net branches, squeeze-excite, attentive statistics pooling; causal strided
convolutions with K - s zeros on the left and the partial last window dropped, ELU, LayerNorm,
rotary positions from float32 angle tables, windowed causal attention, exact GELU, nearest-codeword
residual quantisation with the lowest index winning ties.
"""
import json
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)

DTYPES = {"F32": np.float32, "F64": np.float64, "F16": np.float16, "I32": np.int32}


def read_safetensors(path):
    with open(path, "rb") as f:
        blob = f.read()
    (size,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + size].decode("utf-8"))
    base = 8 + size
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        arr = np.frombuffer(blob[base + start:base + end], dtype=DTYPES[info["dtype"]]).reshape(info["shape"])
        tensors[name] = arr
    return tensors


def t64(a):
    return torch.from_numpy(np.array(a, dtype=np.float64))


def as_conv(w):
    w = t64(w)
    return w.reshape(w.shape[0], w.shape[1], -1) if w.dim() >= 2 else w


# ---------------------------------------------------------------- speaker encoder

def reflect_conv(x, w, b, dilation):
    T = x.shape[1]
    K = w.shape[2]
    pad = (K - 1) * dilation
    left = pad // 2
    right = pad - left
    idx = [min(left - i, T - 1) for i in range(left)] + list(range(T)) + [max(T - 2 - j, 0) for j in range(right)]
    xp = x[:, idx]
    return F.conv1d(xp[None], w, b, dilation=dilation)[0]


def speaker(model, mel):
    W = {k: t64(v) for k, v in model.items() if k.startswith("speaker_encoder.")}

    def conv(x, name, dilation=1):
        w = W[name + ".weight"]
        w = w.reshape(w.shape[0], w.shape[1], -1)
        return reflect_conv(x, w, W[name + ".bias"], dilation)

    relu = torch.relu
    x = mel.T.contiguous()  # mel x T
    x = relu(conv(x, "speaker_encoder.blocks.0.conv"))
    outs = []
    for b, dil in zip((1, 2, 3), (2, 3, 4)):
        p = "speaker_encoder.blocks.%d." % b
        h = relu(conv(x, p + "tdnn1.conv"))
        groups = torch.chunk(h, 8, dim=0)
        ys = [groups[0]]
        for j in range(1, 8):
            inp = groups[j] if j == 1 else groups[j] + ys[j - 1]
            ys.append(relu(conv(inp, p + "res2net_block.blocks.%d.conv" % (j - 1), dil)))
        u = relu(conv(torch.cat(ys, 0), p + "tdnn2.conv"))
        m = u.mean(dim=1, keepdim=True)
        s = relu(conv(m, p + "se_block.conv1"))
        g = torch.sigmoid(conv(s, p + "se_block.conv2"))
        x = x + u * g
        outs.append(x)
    a = relu(conv(torch.cat(outs, 0), "speaker_encoder.mfa.conv"))
    T = a.shape[1]
    mu_g = a.mean(dim=1, keepdim=True)
    sd_g = torch.sqrt(((a - mu_g) ** 2).mean(dim=1, keepdim=True) + 1e-12)
    att_in = torch.cat([a, mu_g.expand(-1, T), sd_g.expand(-1, T)], 0)
    e = conv(torch.tanh(relu(conv(att_in, "speaker_encoder.asp.tdnn.conv"))), "speaker_encoder.asp.conv")
    alpha = torch.softmax(e, dim=1)
    mu = (alpha * a).sum(dim=1)
    sd = torch.sqrt((alpha * (a - mu[:, None]) ** 2).sum(dim=1) + 1e-12)
    pooled = torch.cat([mu, sd])
    fw = W["speaker_encoder.fc.weight"]
    fw = fw.reshape(fw.shape[0], -1)
    return fw @ pooled + W["speaker_encoder.fc.bias"]


# ---------------------------------------------------------------- speech encoder

def causal_conv(x, w, b, stride):
    T = x.shape[1]
    K = w.shape[2]
    length = T if stride == 1 else int((T - stride) / stride) + 1
    if length <= 0:
        return torch.zeros(w.shape[0], 0)
    xp = F.pad(x, (K - stride, K))
    return F.conv1d(xp[None], w, b, stride=stride)[0][:, :length]


def elu(x):
    return torch.where(x < 0, torch.expm1(x), x)


def rope_tables(positions, head_dim):
    half = head_dim // 2
    base = np.power(np.float32(10000.0), np.arange(half, dtype=np.float32) * np.float32(2) / np.float32(head_dim))
    angle = np.arange(positions, dtype=np.float32)[:, None] / base[None, :].astype(np.float32)
    angle = angle.astype(np.float32).astype(np.float64)
    return torch.from_numpy(np.cos(angle)), torch.from_numpy(np.sin(angle))


def layer_norm(x, w, b):
    mean = x.mean(dim=1, keepdim=True)
    var = ((x - mean) ** 2).mean(dim=1, keepdim=True)
    return (x - mean) / torch.sqrt(var + 1e-5) * w + b


def speech(model, samples, heads, window):
    W = {k: t64(v) for k, v in model.items()}
    g = lambda name: W.get(name)

    def conv_w(name):
        w = W[name]
        return w.reshape(w.shape[0], w.shape[1], -1)

    x = samples[None, :]
    x = causal_conv(x, conv_w("encoder.encoder.layers.0.conv.weight"), g("encoder.encoder.layers.0.conv.bias"), 1)
    for i, stride in enumerate((4, 5, 6, 8)):
        unit, conv = 1 + 3 * i, 3 + 3 * i
        p = "encoder.encoder.layers.%d.block." % unit
        skip = x
        h = causal_conv(elu(x), conv_w(p + "1.conv.weight"), g(p + "1.conv.bias"), 1)
        h = causal_conv(elu(h), conv_w(p + "3.conv.weight"), g(p + "3.conv.bias"), 1)
        x = elu(h + skip)
        q = "encoder.encoder.layers.%d.conv." % conv
        x = causal_conv(x, conv_w(q + "weight"), g(q + "bias"), stride)
    x = causal_conv(elu(x), conv_w("encoder.encoder.layers.14.conv.weight"), g("encoder.encoder.layers.14.conv.bias"), 1)
    H, T = x.shape
    D = H // heads
    x = x.T.contiguous()
    cos, sin = rope_tables(max(T, 1), D)

    def rot(v):
        v = v.reshape(T, heads, D)
        a, b = v[..., :D // 2], v[..., D // 2:]
        c, s = cos[:T, None, :], sin[:T, None, :]
        return torch.cat([a * c - b * s, b * c + a * s], -1)

    pos = torch.arange(T)
    allowed = (pos[None, :] <= pos[:, None]) & (pos[None, :] > pos[:, None] - window)
    layer = 0
    while "encoder.encoder_transformer.layers.%d.self_attn.q_proj.weight" % layer in W:
        p = "encoder.encoder_transformer.layers.%d." % layer
        h = layer_norm(x, W[p + "input_layernorm.weight"], W[p + "input_layernorm.bias"])
        q = rot(h @ W[p + "self_attn.q_proj.weight"].T)
        k = rot(h @ W[p + "self_attn.k_proj.weight"].T)
        v = (h @ W[p + "self_attn.v_proj.weight"].T).reshape(T, heads, D)
        scores = torch.einsum("phd,jhd->hpj", q, k) / np.sqrt(D)
        scores = scores.masked_fill(~allowed[None], float("-inf"))
        att = torch.einsum("hpj,jhd->phd", torch.softmax(scores, -1), v).reshape(T, H)
        o = att @ W[p + "self_attn.o_proj.weight"].T
        scale = g(p + "self_attn_layer_scale.scale")
        x = x + (o * scale if scale is not None else o)
        h = layer_norm(x, W[p + "post_attention_layernorm.weight"], W[p + "post_attention_layernorm.bias"])
        m = h @ W[p + "mlp.fc1.weight"].T
        m = m * 0.5 * (1.0 + torch.erf(m / np.sqrt(2.0)))
        n = m @ W[p + "mlp.fc2.weight"].T
        scale = g(p + "mlp_layer_scale.scale")
        x = x + (n * scale if scale is not None else n)
        layer += 1
    z = causal_conv(x.T, conv_w("encoder.downsample.conv.weight"), None, 2).T  # F x H
    Fn = z.shape[0]
    books = []
    names = ["decoder.quantizer.rvq_first.vq.layers.0._codebook."] + [
        "decoder.quantizer.rvq_rest.vq.layers.%d._codebook." % i for i in range(15)]
    for n in names:
        s = model[n + "embedding_sum"].astype(np.float32)
        u = model[n + "cluster_usage"].astype(np.float32)
        books.append(torch.from_numpy((s / np.maximum(u, np.float32(1e-5))[:, None]).astype(np.float32).astype(np.float64)))
    codes = np.zeros((Fn, 16), dtype=np.int32)
    margins = np.zeros((Fn, 16), dtype=np.float64)

    def pick(vecs, book, k):
        d = ((vecs[:, None, :] - book[None, :, :]) ** 2).sum(-1)
        order = torch.argsort(d, dim=1, stable=True)
        idx = order[:, 0]
        codes[:, k] = idx.numpy()
        if book.shape[0] > 1:
            d1 = d.gather(1, order[:, :1])[:, 0]
            d2 = d.gather(1, order[:, 1:2])[:, 0]
            margins[:, k] = ((d2 - d1) / (d2 + 1e-300)).numpy()
        else:
            margins[:, k] = 1.0
        return idx

    def proj(name):
        w = W[name]
        return w.reshape(w.shape[0], -1)

    u = z @ proj("encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight").T
    pick(u, books[0], 0)
    r = z @ proj("encoder.quantizer.acoustic_residual_vector_quantizer.input_proj.weight").T
    for k in range(1, 16):
        idx = pick(r, books[k], k)
        r = r - books[k][idx]
    return codes, margins


def main(argv):
    if len(argv) >= 6 and argv[1] == "speaker" and (len(argv) - 3) % 3 == 0:
        model = read_safetensors(argv[2])
        for i in range(3, len(argv), 3):
            frames = int(argv[i + 1])
            mel = np.fromfile(argv[i], dtype="<f4").astype(np.float64).reshape(frames, -1)
            out = speaker(model, torch.from_numpy(mel))
            out.numpy().astype("<f4").tofile(argv[i + 2])
        return 0
    if len(argv) >= 7 and argv[1] == "speech" and (len(argv) - 5) % 2 == 0:
        model = read_safetensors(argv[2])
        heads, window = int(argv[3]), int(argv[4])
        for i in range(5, len(argv), 2):
            samples = torch.from_numpy(np.fromfile(argv[i], dtype="<f4").astype(np.float64))
            codes, margins = speech(model, samples, heads, window)
            with open(argv[i + 1], "wb") as f:
                f.write(struct.pack("<i", codes.shape[0]))
                f.write(codes.astype("<i4").tobytes())
                f.write(margins.astype("<f8").tobytes())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
