#!/usr/bin/python3
"""Independent reference for the model runtime's tests.

Reads a model folder (config.json, safetensors weights, MLX affine quantisation) with its own parser
and computes, in float64 with PyTorch:
  qwen3 <folder> <ids-json> <greedy-steps>   -> {"logits": [[...] per prompt token], "greedy": [ids]}
  bert <folder> <batch-json>                -> {"hidden": [...], "embeddings": [...]}
The batch JSON is {"ids": [[...], ...], "mask": [[...], ...]}.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch

torch.set_grad_enabled(False)
DT = torch.float64


def read_safetensors(path):
    with open(path, "rb") as handle:
        blob = handle.read()
    (length,) = struct.unpack("<Q", blob[:8])
    header = json.loads(blob[8:8 + length])
    base = 8 + length
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = blob[base + begin:base + end]
        shape = entry["shape"]
        dtype = entry["dtype"]
        if dtype == "F32":
            array = np.frombuffer(raw, dtype="<f4").astype(np.float64)
        elif dtype == "F16":
            array = np.frombuffer(raw, dtype="<f2").astype(np.float64)
        elif dtype == "BF16":
            array = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32).astype(np.float64)
        elif dtype == "U32":
            array = np.frombuffer(raw, dtype="<u4").copy()
        else:
            raise ValueError("unexpected dtype " + dtype)
        tensors[name] = array.reshape(shape)
    return tensors


def read_folder(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index) as handle:
            files = sorted(set(json.load(handle)["weight_map"].values()))
    else:
        files = ["model.safetensors"]
    tensors = {}
    for name in files:
        tensors.update(read_safetensors(os.path.join(folder, name)))
    return tensors


def weight(tensors, prefix, quant):
    """The float64 weight of a linear or embedding module, dequantised when it is stored quantised."""
    w = tensors[prefix + ".weight"]
    if w.dtype != np.uint32:
        return torch.tensor(w, dtype=DT)
    bits, group = quant["bits"], quant["group_size"]
    per_word = 32 // bits
    shifts = (np.arange(per_word, dtype=np.uint32) * bits).astype(np.uint32)
    values = (w[..., None] >> shifts) & np.uint32((1 << bits) - 1)
    q = values.reshape(w.shape[0], -1).astype(np.float64)
    scales = tensors[prefix + ".scales"]
    biases = tensors[prefix + ".biases"]
    q = q.reshape(w.shape[0], -1, group)
    dense = q * scales[..., None] + biases[..., None]
    return torch.tensor(dense.reshape(w.shape[0], -1), dtype=DT)


def vec(tensors, name):
    return torch.tensor(tensors[name], dtype=DT)


def rms_norm(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def decoder_layer(t, p, quant, x, heads, kv_heads, head_dim, eps, rope, causal, weight=weight):
    """One Qwen3 decoder layer (tensors named "<p>...") over x [n, hidden]; `rope` rotates [heads, n, head_dim]
    by the tokens' positions, `weight` gives the float64 weight of a module."""
    n = x.shape[0]
    h = rms_norm(x, vec(t, p + "input_layernorm.weight"), eps)
    q = (h @ weight(t, p + "self_attn.q_proj", quant).T).reshape(n, heads, head_dim).transpose(0, 1)
    k = (h @ weight(t, p + "self_attn.k_proj", quant).T).reshape(n, kv_heads, head_dim).transpose(0, 1)
    v = (h @ weight(t, p + "self_attn.v_proj", quant).T).reshape(n, kv_heads, head_dim).transpose(0, 1)
    q = rope(rms_norm(q, vec(t, p + "self_attn.q_norm.weight"), eps))
    k = rope(rms_norm(k, vec(t, p + "self_attn.k_norm.weight"), eps))
    k = k.repeat_interleave(heads // kv_heads, dim=0)
    v = v.repeat_interleave(heads // kv_heads, dim=0)
    scores = (q @ k.transpose(1, 2)) / math.sqrt(head_dim)
    scores = scores.masked_fill(causal, float("-inf"))
    attended = (torch.softmax(scores, dim=-1) @ v).transpose(0, 1).reshape(n, heads * head_dim)
    x = x + attended @ weight(t, p + "self_attn.o_proj", quant).T
    h = rms_norm(x, vec(t, p + "post_attention_layernorm.weight"), eps)
    gate = h @ weight(t, p + "mlp.gate_proj", quant).T
    up = h @ weight(t, p + "mlp.up_proj", quant).T
    return x + (torch.nn.functional.silu(gate) * up) @ weight(t, p + "mlp.down_proj", quant).T


def qwen3_logits(folder, ids):
    with open(os.path.join(folder, "config.json")) as handle:
        cfg = json.load(handle)
    t = read_folder(folder)
    quant = cfg.get("quantization")
    hidden, heads, kv_heads = cfg["hidden_size"], cfg["num_attention_heads"], cfg["num_key_value_heads"]
    head_dim = cfg.get("head_dim", hidden // heads)
    eps, theta = cfg["rms_norm_eps"], cfg["rope_theta"]
    embed = weight(t, "model.embed_tokens", quant)
    n = len(ids)
    x = embed[torch.tensor(ids)]
    positions = torch.arange(n, dtype=DT)
    inv = theta ** (-torch.arange(0, head_dim, 2, dtype=DT) / head_dim)
    angles = positions[:, None] * inv[None, :]
    cos = torch.cat([torch.cos(angles)] * 2, dim=-1)
    sin = torch.cat([torch.sin(angles)] * 2, dim=-1)

    def rope(v):  # v: [heads, n, head_dim]
        half = head_dim // 2
        rotated = torch.cat([-v[..., half:], v[..., :half]], dim=-1)
        return v * cos + rotated * sin

    causal = torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)
    for i in range(cfg["num_hidden_layers"]):
        x = decoder_layer(t, "model.layers.%d." % i, quant, x, heads, kv_heads, head_dim, eps, rope, causal)
    x = rms_norm(x, vec(t, "model.norm.weight"), eps)
    head = weight(t, "lm_head", quant) if "lm_head.weight" in t else embed
    return x @ head.T


def qwen3(folder, ids, steps):
    logits = qwen3_logits(folder, ids)
    greedy = []
    sequence = list(ids)
    for _ in range(steps):
        token = int(torch.argmax(qwen3_logits(folder, sequence)[-1]))
        greedy.append(token)
        sequence.append(token)
    return {"logits": logits.tolist(), "greedy": greedy}


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def bert(folder, batch):
    with open(os.path.join(folder, "config.json")) as handle:
        cfg = json.load(handle)
    t = read_folder(folder)
    quant = cfg.get("quantization")
    ids = torch.tensor(batch["ids"])
    mask = torch.tensor(batch["mask"], dtype=torch.bool)
    b, n = ids.shape
    hidden, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    head_dim = hidden // heads
    eps = cfg["layer_norm_eps"]
    pad = cfg["pad_token_id"]
    if cfg["model_type"] in ("xlm-roberta", "roberta"):
        not_pad = (ids != pad).long()
        positions = torch.cumsum(not_pad, dim=1) * not_pad + pad
    else:
        positions = torch.arange(n).expand(b, n)
    x = (weight(t, "embeddings.word_embeddings", quant)[ids]
         + weight(t, "embeddings.position_embeddings", quant)[positions]
         + weight(t, "embeddings.token_type_embeddings", quant)[torch.zeros_like(ids)])
    x = layer_norm(x, vec(t, "embeddings.LayerNorm.weight"), vec(t, "embeddings.LayerNorm.bias"), eps)
    key_mask = ~mask[:, None, None, :]
    for i in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % i

        def linear(name, value):
            return value @ weight(t, p + name, quant).T + vec(t, p + name + ".bias")

        q = linear("attention.self.query", x).reshape(b, n, heads, head_dim).transpose(1, 2)
        k = linear("attention.self.key", x).reshape(b, n, heads, head_dim).transpose(1, 2)
        v = linear("attention.self.value", x).reshape(b, n, heads, head_dim).transpose(1, 2)
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(head_dim)
        scores = scores.masked_fill(key_mask, torch.finfo(DT).min)
        attended = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(b, n, hidden)
        x = layer_norm(x + linear("attention.output.dense", attended),
                       vec(t, p + "attention.output.LayerNorm.weight"), vec(t, p + "attention.output.LayerNorm.bias"), eps)
        inner = torch.nn.functional.gelu(linear("intermediate.dense", x))
        x = layer_norm(x + linear("output.dense", inner),
                       vec(t, p + "output.LayerNorm.weight"), vec(t, p + "output.LayerNorm.bias"), eps)
    m = mask[..., None].to(DT)
    pooled = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
    embeddings = torch.nn.functional.normalize(pooled, p=2, dim=-1)
    return {"hidden": x.tolist(), "embeddings": embeddings.tolist()}


def main():
    mode = sys.argv[1]
    if mode == "qwen3":
        result = qwen3(sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4]))
    elif mode == "bert":
        result = bert(sys.argv[2], json.loads(sys.argv[3]))
    else:
        raise SystemExit("unknown mode " + mode)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
