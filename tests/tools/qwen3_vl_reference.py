#!/usr/bin/python3
"""Independent reference for the Qwen3-VL vision runtime's tests.

Reads a model folder (config.json, preprocessor files, safetensors weights with MLX affine quantisation)
and a request file, and computes in float64 with PyTorch the processed pixels, the vision features
and the language model's logits and greedy continuation:
  qwen3_vl_reference.py <request.json>
The request is {"folder", "ids", "images": [{"file", "width", "height"}],
"videos": [{"frames": [{"file", "width", "height", "timestamp"}]}], "steps", "columns"}; pictures are raw
RGB bytes. Images come before videos in the prompt. The answer holds "grids", "pixels", "timestamps",
"features", "deepstack", "positions", "logits_last", "logits_columns" (the first `columns` logits of every
prompt token) and "greedy".
"""
import json
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runtime_reference  # noqa: E402
from runtime_reference import read_folder, vec, rms_norm, layer_norm  # noqa: E402

torch.set_grad_enabled(False)
DT = torch.float64


_dequantised = {}


def weight(tensors, prefix, quant):
    """The float64 weight of a module (dequantised once per run)."""
    if prefix not in _dequantised:
        _dequantised[prefix] = runtime_reference.weight(tensors, prefix, quant)
    return _dequantised[prefix]


# ---------------------------------------------------------------- processor

def smart_resize(height, width, factor, min_pixels, max_pixels, frames=1):
    if max(height, width) / min(height, width) > 200:
        raise ValueError("aspect ratio")
    h_bar = max(factor, round(height / factor) * factor)
    w_bar = max(factor, round(width / factor) * factor)
    if h_bar * w_bar * frames > max_pixels:
        beta = math.sqrt(height * width * frames / max_pixels)
        h_bar = max(factor, math.floor(height / beta / factor) * factor)
        w_bar = max(factor, math.floor(width / beta / factor) * factor)
    elif h_bar * w_bar * frames < min_pixels:
        beta = math.sqrt(min_pixels / (height * width * frames))
        h_bar = math.ceil(height * beta / factor) * factor
        w_bar = math.ceil(width * beta / factor) * factor
    return h_bar, w_bar


def load_picture(entry):
    raw = np.fromfile(entry["file"], dtype=np.uint8).reshape(entry["height"], entry["width"], 3)
    return torch.tensor(raw.astype(np.float64)).permute(2, 0, 1)  # [3, H, W]


def resize(picture, height, width):
    if picture.shape[1] == height and picture.shape[2] == width:
        return picture
    out = torch.nn.functional.interpolate(picture[None], size=(height, width), mode="bicubic", antialias=True, align_corners=False)[0]
    return out.round().clamp(0, 255)


def read_processor(folder, name, fallback):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return fallback
    with open(path) as handle:
        cfg = json.load(handle)
    size = cfg.get("size", {})
    return {
        "patch": cfg.get("patch_size", 16), "temporal": cfg.get("temporal_patch_size", 2), "merge": cfg.get("merge_size", 2),
        "min": cfg.get("min_pixels", size.get("shortest_edge")), "max": cfg.get("max_pixels", size.get("longest_edge")),
        "mean": cfg["image_mean"], "std": cfg["image_std"], "rescale": cfg.get("rescale_factor", 1 / 255),
    }


def patchify(frames, p):
    """frames: [T, 3, H, W] normalised; returns [t*h*w, 3*tp*ps*ps] in the encoder's order and the grid."""
    tp, ps, m = p["temporal"], p["patch"], p["merge"]
    T, C, H, W = frames.shape
    gt, gh, gw = T // tp, H // ps, W // ps
    x = frames.reshape(gt, tp, C, gh // m, m, ps, gw // m, m, ps)
    x = x.permute(0, 3, 6, 4, 7, 2, 1, 5, 8)
    return x.reshape(gt * gh * gw, C * tp * ps * ps), [gt, gh, gw]


def normalise(picture, p):
    mean = torch.tensor(p["mean"], dtype=DT)[:, None, None]
    std = torch.tensor(p["std"], dtype=DT)[:, None, None]
    return (picture * p["rescale"] - mean) / std


def process_image(entry, p):
    picture = load_picture(entry)
    factor = p["patch"] * p["merge"]
    h, w = smart_resize(picture.shape[1], picture.shape[2], factor, p["min"], p["max"])
    frame = normalise(resize(picture, h, w), p)
    frames = frame[None].repeat(p["temporal"], 1, 1, 1)
    return patchify(frames, p) + ([],)


def process_video(video, p):
    frames = [load_picture(f) for f in video["frames"]]
    times = [f["timestamp"] for f in video["frames"]]
    tp = p["temporal"]
    while len(frames) % tp:
        frames.append(frames[-1])
        times.append(times[-1])
    factor = p["patch"] * p["merge"]
    h, w = smart_resize(frames[0].shape[1], frames[0].shape[2], factor, p["min"], p["max"], len(frames))
    stacked = torch.stack([normalise(resize(f, h, w), p) for f in frames])
    patches, grid = patchify(stacked, p)
    stamps = [(times[i] + times[i + tp - 1]) / 2 for i in range(0, len(times), tp)]
    return patches, grid, stamps


# ---------------------------------------------------------------- vision encoder

def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))


def gelu_exact(x):
    return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))


def rotate_half(x):
    half = x.shape[-1] // 2
    return torch.cat([-x[..., half:], x[..., :half]], dim=-1)


def encode(t, cfg, quant, patches, grid):
    vc = cfg["vision_config"]
    D, heads = vc["hidden_size"], vc["num_heads"]
    hd = D // heads
    m = vc["spatial_merge_size"]
    gt, gh, gw = grid
    conv = torch.tensor(t["vision_tower.patch_embed.proj.weight"], dtype=DT)  # [D, T, P, P, C]
    conv = conv.permute(0, 4, 1, 2, 3).reshape(D, -1)  # to [D, C*T*P*P]
    x = patches @ conv.T + vec(t, "vision_tower.patch_embed.proj.bias")

    # Learned positions on a square grid, bilinear (corner-aligned) to this grid, in block order.
    table = weight(t, "vision_tower.pos_embed", quant)
    side = int(round(math.sqrt(table.shape[0])))
    hs = torch.linspace(0, side - 1, gh, dtype=DT)
    ws = torch.linspace(0, side - 1, gw, dtype=DT)
    h0, w0 = hs.floor().long(), ws.floor().long()
    h1, w1 = (h0 + 1).clamp(max=side - 1), (w0 + 1).clamp(max=side - 1)
    dh, dw = (hs - h0)[:, None, None], (ws - w0)[None, :, None]
    grid_pos = ((1 - dh) * (1 - dw) * table[h0[:, None] * side + w0[None, :]] + (1 - dh) * dw * table[h0[:, None] * side + w1[None, :]]
                + dh * (1 - dw) * table[h1[:, None] * side + w0[None, :]] + dh * dw * table[h1[:, None] * side + w1[None, :]])
    grid_pos = grid_pos.reshape(gh // m, m, gw // m, m, D).permute(0, 2, 1, 3, 4).reshape(-1, D)
    x = x + grid_pos.repeat(gt, 1)

    rows = torch.arange(gh)[:, None].expand(gh, gw).reshape(gh // m, m, gw // m, m).permute(0, 2, 1, 3).reshape(-1).repeat(gt)
    cols = torch.arange(gw)[None, :].expand(gh, gw).reshape(gh // m, m, gw // m, m).permute(0, 2, 1, 3).reshape(-1).repeat(gt)
    inv = 1.0 / (10000 ** (torch.arange(0, hd // 2, 2, dtype=DT) / (hd // 2)))
    freqs = torch.cat([rows[:, None].to(DT) * inv[None], cols[:, None].to(DT) * inv[None]], dim=-1)
    emb = torch.cat([freqs, freqs], dim=-1)
    cos, sin = emb.cos()[:, None, :], emb.sin()[:, None, :]

    n = x.shape[0]
    per_frame = gh * gw
    eps = 1e-6
    deepstack = []
    for i in range(vc["depth"]):
        p = "vision_tower.blocks.%d." % i

        def lin(name, value):
            return value @ weight(t, p + name, quant).T + vec(t, p + name + ".bias")

        h = layer_norm(x, vec(t, p + "norm1.weight"), vec(t, p + "norm1.bias"), eps)
        qkv = lin("attn.qkv", h).reshape(n, 3, heads, hd)
        q, k, v = qkv[:, 0], qkv[:, 1], qkv[:, 2]
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        out = torch.zeros(n, heads, hd, dtype=DT)
        for f in range(gt):
            s = slice(f * per_frame, (f + 1) * per_frame)
            qq, kk, vv = q[s].transpose(0, 1), k[s].transpose(0, 1), v[s].transpose(0, 1)
            att = torch.softmax(qq @ kk.transpose(1, 2) / math.sqrt(hd), dim=-1)
            out[s] = (att @ vv).transpose(0, 1)
        x = x + lin("attn.proj", out.reshape(n, D))
        h = layer_norm(x, vec(t, p + "norm2.weight"), vec(t, p + "norm2.bias"), eps)
        x = x + lin("mlp.linear_fc2", gelu_tanh(lin("mlp.linear_fc1", h)))
        if i in vc.get("deepstack_visual_indexes", []):
            k_index = vc["deepstack_visual_indexes"].index(i)
            deepstack.append(merge_patches(t, quant, "vision_tower.deepstack_merger_list.%d." % k_index, x, m, True))
    return merge_patches(t, quant, "vision_tower.merger.", x, m, False), deepstack


def merge_patches(t, quant, p, x, m, post_shuffle):
    D = x.shape[1]
    if post_shuffle:
        y = layer_norm(x.reshape(-1, D * m * m), vec(t, p + "norm.weight"), vec(t, p + "norm.bias"), 1e-6)
    else:
        y = layer_norm(x, vec(t, p + "norm.weight"), vec(t, p + "norm.bias"), 1e-6).reshape(-1, D * m * m)
    y = gelu_exact(y @ weight(t, p + "linear_fc1", quant).T + vec(t, p + "linear_fc1.bias"))
    return y @ weight(t, p + "linear_fc2", quant).T + vec(t, p + "linear_fc2.bias")


# ---------------------------------------------------------------- language model

def rope_index(ids, cfg, visuals):
    """Positions [3, n]: text counts on; each image (and each frame pair of a video) takes a grid."""
    image, video = cfg["image_token_id"], cfg["video_token_id"]
    m = cfg["vision_config"]["spatial_merge_size"]
    runs = []
    for kind, grid, _ in visuals:
        if kind == "image":
            runs.append((image, grid))
        else:
            runs.extend((video, [1, grid[1], grid[2]]) for _ in range(grid[0]))
    pos = [[], [], []]
    nxt = 0
    i = 0
    run_index = 0
    while i < len(ids):
        if ids[i] not in (image, video):
            for a in range(3):
                pos[a].append(nxt)
            nxt += 1
            i += 1
            continue
        token, grid = runs[run_index]
        run_index += 1
        if ids[i] != token:
            raise ValueError("visual token kind mismatch")
        gt, gh, gw = grid[0], grid[1] // m, grid[2] // m
        for a in range(gt * gh * gw):
            if ids[i + a] != token:
                raise ValueError("visual token run too short")
        if i + gt * gh * gw < len(ids) and ids[i + gt * gh * gw] == token:
            raise ValueError("visual token run too long")
        for tt in range(gt):
            for r in range(gh):
                for c in range(gw):
                    pos[0].append(nxt + tt)
                    pos[1].append(nxt + r)
                    pos[2].append(nxt + c)
        nxt += max(gt, gh, gw)
        i += gt * gh * gw
    if run_index != len(runs):
        raise ValueError("unused visual inputs")
    return pos, nxt


def lm_logits(t, cfg, quant, ids, positions, features, deepstack):
    tc = cfg["text_config"]
    hidden, heads, kv_heads, head_dim = tc["hidden_size"], tc["num_attention_heads"], tc["num_key_value_heads"], tc["head_dim"]
    eps, theta = tc["rms_norm_eps"], tc["rope_theta"]
    section = tc["rope_scaling"]["mrope_section"]
    embed = weight(t, "language_model.model.embed_tokens", quant)
    ids_t = torch.tensor(ids)
    x = embed[ids_t]
    visual_mask = (ids_t == cfg["image_token_id"]) | (ids_t == cfg["video_token_id"])
    if int(visual_mask.sum()):
        x[visual_mask] = features
    n = len(ids)
    pos = torch.tensor(positions, dtype=DT)  # [3, n]
    inv = theta ** (-torch.arange(0, head_dim, 2, dtype=DT) / head_dim)
    freqs = pos[:, :, None] * inv[None, None, :]  # [3, n, half]
    merged = freqs[0].clone()
    for axis, offset in ((1, 1), (2, 2)):
        idx = slice(offset, section[axis] * 3, 3)
        merged[:, idx] = freqs[axis][:, idx]
    emb = torch.cat([merged, merged], dim=-1)
    cos, sin = emb.cos(), emb.sin()
    causal = torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)
    for i in range(tc["num_hidden_layers"]):
        p = "language_model.model.layers.%d." % i
        h = rms_norm(x, vec(t, p + "input_layernorm.weight"), eps)
        q = (h @ weight(t, p + "self_attn.q_proj", quant).T).reshape(n, heads, head_dim).transpose(0, 1)
        k = (h @ weight(t, p + "self_attn.k_proj", quant).T).reshape(n, kv_heads, head_dim).transpose(0, 1)
        v = (h @ weight(t, p + "self_attn.v_proj", quant).T).reshape(n, kv_heads, head_dim).transpose(0, 1)
        q = rms_norm(q, vec(t, p + "self_attn.q_norm.weight"), eps)
        k = rms_norm(k, vec(t, p + "self_attn.k_norm.weight"), eps)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        k = k.repeat_interleave(heads // kv_heads, dim=0)
        v = v.repeat_interleave(heads // kv_heads, dim=0)
        scores = (q @ k.transpose(1, 2)) / math.sqrt(head_dim)
        scores = scores.masked_fill(causal, float("-inf"))
        attended = (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(n, heads * head_dim)
        x = x + attended @ weight(t, p + "self_attn.o_proj", quant).T
        h = rms_norm(x, vec(t, p + "post_attention_layernorm.weight"), eps)
        gate = h @ weight(t, p + "mlp.gate_proj", quant).T
        up = h @ weight(t, p + "mlp.up_proj", quant).T
        x = x + (torch.nn.functional.silu(gate) * up) @ weight(t, p + "mlp.down_proj", quant).T
        if i < len(deepstack) and int(visual_mask.sum()):
            x[visual_mask] = x[visual_mask] + deepstack[i]
    x = rms_norm(x, vec(t, "language_model.model.norm.weight"), eps)
    head = weight(t, "language_model.lm_head", quant) if "language_model.lm_head.weight" in t else embed
    return x @ head.T


def main():
    with open(sys.argv[1]) as handle:
        request = json.load(handle)
    folder = request["folder"]
    with open(os.path.join(folder, "config.json")) as handle:
        cfg = json.load(handle)
    quant = cfg.get("quantization")
    t = read_folder(folder)
    image_p = read_processor(folder, "preprocessor_config.json", None)
    video_p = read_processor(folder, "video_preprocessor_config.json", image_p)
    visuals = []
    for entry in request.get("images", []):
        patches, grid, stamps = process_image(entry, image_p)
        visuals.append(("image", grid, patches))
    stamps_all = []
    for video in request.get("videos", []):
        patches, grid, stamps = process_video(video, video_p)
        visuals.append(("video", grid, patches))
        stamps_all.append(stamps)
    feats, stacks = [], []
    for _, grid, patches in visuals:
        f, d = encode(t, cfg, quant, patches, grid)
        feats.append(f)
        stacks.append(d)
    ids = list(request["ids"])
    positions, nxt = rope_index(ids, cfg, visuals)
    features = torch.cat(feats) if feats else None
    layers = len(stacks[0]) if stacks else 0
    deepstack = [torch.cat([s[k] for s in stacks]) for k in range(layers)]
    logits = lm_logits(t, cfg, quant, ids, positions, features, deepstack)
    columns = request.get("columns", 256)
    stops = {151645, 151643}
    greedy = []
    sequence = list(ids)
    seq_pos = [list(a) for a in positions]
    last = logits[-1]
    for _ in range(request.get("steps", 0)):
        token = int(torch.argmax(last))
        if token in stops:
            break
        greedy.append(token)
        sequence.append(token)
        for a in range(3):
            seq_pos[a].append(nxt)
        nxt += 1
        last = lm_logits(t, cfg, quant, sequence, seq_pos, features, deepstack)[-1]
    json.dump({
        "grids": [g for _, g, _ in visuals],
        "pixels": [p.reshape(-1).tolist() for _, _, p in visuals],
        "timestamps": stamps_all,
        "features": [f.reshape(-1).tolist() for f in feats],
        "deepstack": [[d.reshape(-1).tolist() for d in s] for s in stacks],
        "positions": positions,
        "logits_last": logits[-1].tolist(),
        "logits_columns": logits[:, :columns].tolist(),
        "greedy": greedy,
    }, sys.stdout)


if __name__ == "__main__":
    main()
