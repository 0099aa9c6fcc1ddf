#!/usr/bin/python3
"""Independent float64 reference of the speech codec's decoder (codec frames -> 24 kHz samples).

  codec_decoder_reference.py <model.safetensors> <dims.json> <codes.i32> <out.f32> [<upsample_from>]
                             [--float32] [--threads <n>] [--time <repeats>]

Reads the decoder's tensors from a safetensors file (parsed here), the dimensions as a JSON object
and L x 16 little-endian int32 codes, and decodes the whole utterance in one pass, written from the
formulas of the network:

  codebook k      = embedding_sum / max(cluster_usage, 1e-5)
  Z[l]            = P_first . C0[code0] + P_rest . sum_{k>=1} Ck[code k]   (codes outside 0..E-1 add nothing)
  pre-convolution : causal, kernel 3, zeros on the left
  pre-transformer : input projection; per layer RMS norm, rotary (rotate-half, angle p * theta^(-2i/d)),
                    attention of position p over max(0, p - window + 1) .. p, layer scale, RMS norm,
                    SwiGLU MLP, layer scale; final RMS norm; output projection
  upsampler       : per stage transposed convolution (kernel = stride), causal depthwise kernel 7,
                    layer norm over channels (eps 1e-5), pointwise, exact GELU, pointwise,
                    residual + gamma * y; causal initial convolution kernel 7; per block snake
                    x + e^-beta sin^2(e^alpha x), transposed convolution kernel 2s stride s cut to s*n
                    samples, three residual units (snake, causal kernel-7 convolution with dilation
                    1, 3, 9, snake, kernel-1 convolution, + input); final snake, causal 1-channel
                    convolution kernel 7, clamp to [-1, 1]

With upsample_from = F > 0 the convolutional part runs only on latent frames F .. L-1 (zeros to the
left of frame F), as a decoder that recomputes a window does; the output then holds (L - F) frames.
Writes float32 samples. --float32 computes in single precision, --threads sets PyTorch's thread
count and --time prints the mean seconds of a decode over the given repeats (the benchmark uses them).
"""
import json
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

DTYPE = torch.float64


def read_safetensors(path):
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + n].decode("utf-8"))
    base = 8 + n
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        if info["dtype"] != "F32":
            raise SystemExit("reference reads F32 tensors only: " + name)
        a, b = info["data_offsets"]
        arr = np.frombuffer(blob, dtype="<f4", count=(b - a) // 4, offset=base + a)
        tensors[name] = torch.from_numpy(arr.astype(np.float64).reshape(info["shape"])).to(DTYPE)
    return tensors


def rms_norm(x, w, eps):
    return x / torch.sqrt((x * x).mean(dim=-1, keepdim=True) + eps) * w


def causal_conv(x, w, b, dilation=1):
    # x: C x T; w: out x in x k
    k = w.shape[2]
    pad = (k - 1) * dilation
    y = F.conv1d(F.pad(x.unsqueeze(0), (pad, 0)), w, b, dilation=dilation)
    return y.squeeze(0)


def conv_transpose_cut(x, w, b, stride):
    # x: in x n; w: in x out x k; keeps the first stride * n samples
    n = x.shape[1]
    y = F.conv_transpose1d(x.unsqueeze(0), w, b, stride=stride).squeeze(0)
    return y[:, : stride * n]


def snake(x, alpha, beta):
    a = torch.exp(alpha).unsqueeze(1)
    inv_b = torch.exp(-beta).unsqueeze(1)
    return x + inv_b * torch.sin(a * x) ** 2


def decode(T, d, codes, upsample_from):
    E, D = d["codebook_entries"], d["codebook_dim"]
    L = codes.shape[0]
    books = []
    for k in range(16):
        base = ("decoder.quantizer.rvq_first.vq.layers.0._codebook." if k == 0 else
                "decoder.quantizer.rvq_rest.vq.layers.%d._codebook." % (k - 1))
        s, u = T.get(base + "embedding_sum"), T.get(base + "cluster_usage")
        books.append(None if s is None or u is None else s / torch.clamp(u, min=1e-5).unsqueeze(1))

    first = torch.zeros(L, D, dtype=DTYPE)
    rest = torch.zeros(L, D, dtype=DTYPE)
    for l in range(L):
        c = int(codes[l, 0])
        if 0 <= c < E and books[0] is not None:
            first[l] = books[0][c]
        for k in range(1, 16):
            c = int(codes[l, k])
            if 0 <= c < E and books[k] is not None:
                rest[l] += books[k][c]
    Z = torch.zeros(L, d["quant_dim"], dtype=DTYPE)
    if "decoder.quantizer.rvq_first.output_proj.weight" in T:
        Z += first @ T["decoder.quantizer.rvq_first.output_proj.weight"].T
    if "decoder.quantizer.rvq_rest.output_proj.weight" in T:
        Z += rest @ T["decoder.quantizer.rvq_rest.output_proj.weight"].T

    X = causal_conv(Z.T, T["decoder.pre_conv.conv.weight"], T.get("decoder.pre_conv.conv.bias")).T  # L x C

    eps, heads, hd, window = d["rms_eps"], d["heads"], d["head_dim"], d["window"]
    pt = "decoder.pre_transformer."
    H = X @ T[pt + "input_proj.weight"].T
    if pt + "input_proj.bias" in T:
        H = H + T[pt + "input_proj.bias"]
    half = hd // 2
    pos = torch.arange(L, dtype=DTYPE).unsqueeze(1)
    inv_freq = torch.tensor([d["rope_theta"] ** (-2.0 * i / hd) for i in range(half)], dtype=DTYPE)
    ang = pos * inv_freq
    cos, sin = torch.cos(ang), torch.sin(ang)

    def rope(m):
        m = m.view(L, heads, hd)
        x1, x2 = m[..., :half], m[..., half:]
        c, s = cos.unsqueeze(1), sin.unsqueeze(1)
        return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1)

    idx = torch.arange(L)
    allowed = (idx.unsqueeze(0) <= idx.unsqueeze(1)) & (idx.unsqueeze(0) > idx.unsqueeze(1) - window)
    for layer in range(d["layers"]):
        p = pt + "layers.%d." % layer
        A = rms_norm(H, T[p + "input_layernorm.weight"], eps)
        q = rope(A @ T[p + "self_attn.q_proj.weight"].T)
        k = rope(A @ T[p + "self_attn.k_proj.weight"].T)
        v = (A @ T[p + "self_attn.v_proj.weight"].T).view(L, heads, hd)
        scores = torch.einsum("phd,thd->hpt", q, k) / np.sqrt(hd)
        scores = scores.masked_fill(~allowed.unsqueeze(0), float("-inf"))
        att = torch.softmax(scores, dim=-1)
        o = torch.einsum("hpt,thd->phd", att, v).reshape(L, heads * hd)
        O = o @ T[p + "self_attn.o_proj.weight"].T
        scale = T.get(p + "self_attn_layer_scale.scale")
        H = H + (O * scale if scale is not None else O)
        B = rms_norm(H, T[p + "post_attention_layernorm.weight"], eps)
        G = B @ T[p + "mlp.gate_proj.weight"].T
        U = B @ T[p + "mlp.up_proj.weight"].T
        Dn = (G * torch.sigmoid(G) * U) @ T[p + "mlp.down_proj.weight"].T
        scale = T.get(p + "mlp_layer_scale.scale")
        H = H + (Dn * scale if scale is not None else Dn)
    if pt + "norm.weight" in T:
        H = rms_norm(H, T[pt + "norm.weight"], eps)
    Y = H @ T[pt + "output_proj.weight"].T
    if pt + "output_proj.bias" in T:
        Y = Y + T[pt + "output_proj.bias"]

    x = Y[upsample_from:].T.contiguous()  # C x frames
    for s in range(2):
        p = "decoder.upsample.%d." % s
        r = conv_transpose_cut(x, T[p + "0.conv.weight"], T.get(p + "0.conv.bias"), d["upsample_stride"])
        C = r.shape[0]
        z = F.conv1d(F.pad(r.unsqueeze(0), (6, 0)), T[p + "1.dwconv.conv.weight"], T.get(p + "1.dwconv.conv.bias"),
                     groups=C).squeeze(0)
        mean = z.mean(dim=0, keepdim=True)
        var = ((z - mean) ** 2).mean(dim=0, keepdim=True)
        zn = (z - mean) / torch.sqrt(var + 1e-5) * T[p + "1.norm.weight"].unsqueeze(1)
        if p + "1.norm.bias" in T:
            zn = zn + T[p + "1.norm.bias"].unsqueeze(1)
        h = T[p + "1.pwconv1.weight"] @ zn
        if p + "1.pwconv1.bias" in T:
            h = h + T[p + "1.pwconv1.bias"].unsqueeze(1)
        h = 0.5 * h * (1.0 + torch.erf(h / np.sqrt(2.0)))
        y = T[p + "1.pwconv2.weight"] @ h
        if p + "1.pwconv2.bias" in T:
            y = y + T[p + "1.pwconv2.bias"].unsqueeze(1)
        x = r + T[p + "1.gamma"].unsqueeze(1) * y
    x = causal_conv(x, T["decoder.decoder.0.conv.weight"], T.get("decoder.decoder.0.conv.bias"))
    for blk in range(4):
        p = "decoder.decoder.%d.block." % (blk + 1)
        x = snake(x, T[p + "0.alpha"], T[p + "0.beta"])
        x = conv_transpose_cut(x, T[p + "1.conv.weight"], T.get(p + "1.conv.bias"), d["block_stride"][blk])
        for u, dil in enumerate((1, 3, 9)):
            q = p + "%d." % (u + 2)
            y = snake(x, T[q + "act1.alpha"], T[q + "act1.beta"])
            y = causal_conv(y, T[q + "conv1.conv.weight"], T.get(q + "conv1.conv.bias"), dil)
            y = snake(y, T[q + "act2.alpha"], T[q + "act2.beta"])
            y = causal_conv(y, T[q + "conv2.conv.weight"], T.get(q + "conv2.conv.bias"))
            x = x + y
    x = snake(x, T["decoder.decoder.5.alpha"], T["decoder.decoder.5.beta"])
    out = causal_conv(x, T["decoder.decoder.6.conv.weight"], T.get("decoder.decoder.6.conv.bias"))
    return torch.clamp(out[0], -1.0, 1.0)


def main(argv):
    global DTYPE
    args = [a for a in argv[1:] if not a.startswith("--")]
    repeats = 0
    if "--float32" in argv:
        DTYPE = torch.float32
    if "--time" in argv:
        repeats = int(argv[argv.index("--time") + 1])
        args.remove(str(repeats))
    if "--threads" in argv:
        threads = argv[argv.index("--threads") + 1]
        torch.set_num_threads(int(threads))
        args.remove(threads)
    model, dims_path, codes_path, out_path = args[:4]
    upsample_from = int(args[4]) if len(args) > 4 else 0
    with open(dims_path) as f:
        d = json.load(f)
    T = read_safetensors(model)
    codes = np.fromfile(codes_path, dtype="<i4").reshape(-1, 16)
    with torch.no_grad():
        samples = decode(T, d, codes, upsample_from)
        if repeats > 0:
            t0 = time.perf_counter()
            for _ in range(repeats):
                decode(T, d, codes, upsample_from)
            print("%.6f" % ((time.perf_counter() - t0) / repeats))
    samples.numpy().astype("<f4").tofile(out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
