#!/usr/bin/python3
"""PyTorch 1.13 (Debian's python3-torch) on the benchmark's shapes, float32 weights:
prefill of 1,024 tokens through a Qwen3-1.7B-shaped model and a 16 x 512 multilingual-e5-small batch.

    torch_baseline.py [threads] [--serve]

With --serve both models are built once, then every line read from standard input ("prefill", "e5")
runs one timed pass and is answered with one line "<command> <seconds> <tokens/s>"; "warm <command>"
runs the pass without counting it (answered "warm ..."); "quit" (or the end of the input) prints the
medians of the counted passes in the usual lines. run_runtime_bench.sh alternates these passes
with the runtime bench's own."""
import math
import statistics
import sys
import time

import torch

torch.set_grad_enabled(False)
serving = "--serve" in sys.argv[1:]
arguments = [a for a in sys.argv[1:] if a != "--serve"]
threads = int(arguments[0]) if arguments else torch.get_num_threads()
torch.set_num_threads(threads)
F = torch.nn.functional


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def qwen_prefill():
    """The prefill's forward pass over the model, built once; returns (run, tokens)."""
    hidden, inter, layers, heads, kv, hd, vocab = 2048, 6144, 28, 16, 8, 128, 151936
    g = torch.Generator().manual_seed(0)
    def mat(o, i):
        return torch.empty(o, i).uniform_(-1, 1, generator=g) / math.sqrt(i)
    embed = mat(vocab, hidden)
    ls = []
    for _ in range(layers):
        ls.append(dict(q=mat(heads * hd, hidden), k=mat(kv * hd, hidden), v=mat(kv * hd, hidden), o=mat(hidden, heads * hd),
                       gate=mat(inter, hidden), up=mat(inter, hidden), down=mat(hidden, inter),
                       n1=torch.ones(hidden), n2=torch.ones(hidden), qn=torch.ones(hd), kn=torch.ones(hd)))
    norm = torch.ones(hidden)
    n = 1024
    ids = torch.tensor([(i * 7919) % 150000 for i in range(n)])
    inv = 1000000.0 ** (-torch.arange(0, hd, 2, dtype=torch.float32) / hd)
    ang = torch.arange(n, dtype=torch.float32)[:, None] * inv[None]
    cos, sin = torch.cat([ang.cos()] * 2, -1), torch.cat([ang.sin()] * 2, -1)
    mask = torch.full((n, n), float("-inf")).triu(1)

    def rope(v):
        return v * cos + torch.cat([-v[..., hd // 2:], v[..., :hd // 2]], -1) * sin

    def run():
        x = embed[ids]
        for l in ls:
            h = rms(x, l["n1"])
            q = F.linear(h, l["q"]).view(n, heads, hd).transpose(0, 1)
            k = F.linear(h, l["k"]).view(n, kv, hd).transpose(0, 1)
            v = F.linear(h, l["v"]).view(n, kv, hd).transpose(0, 1)
            q, k = rope(rms(q, l["qn"])), rope(rms(k, l["kn"]))
            k, v = k.repeat_interleave(heads // kv, 0), v.repeat_interleave(heads // kv, 0)
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, -1) @ v
            x = x + F.linear(a.transpose(0, 1).reshape(n, heads * hd), l["o"])
            h = rms(x, l["n2"])
            x = x + F.linear(F.silu(F.linear(h, l["gate"])) * F.linear(h, l["up"]), l["down"])
        return F.linear(rms(x[-1:], norm), embed)

    return run, n


def e5_batch():
    """The batch's forward pass over the encoder, built once; returns (run, tokens)."""
    hidden, inter, layers, heads, vocab = 384, 1536, 12, 12, 250037
    g = torch.Generator().manual_seed(0)
    def mat(o, i):
        return torch.empty(o, i).uniform_(-0.08, 0.08, generator=g)
    word = torch.empty(vocab, hidden).uniform_(-0.5, 0.5, generator=g)
    pos = torch.empty(514, hidden).uniform_(-0.5, 0.5, generator=g)
    ls = [dict(q=mat(hidden, hidden), k=mat(hidden, hidden), v=mat(hidden, hidden), o=mat(hidden, hidden),
               i=mat(inter, hidden), out=mat(hidden, inter), b=torch.zeros(hidden), bi=torch.zeros(inter),
               w=torch.ones(hidden)) for _ in range(layers)]
    b, n = 16, 512
    ids = torch.tensor([[5 + (bb * 1009 + t * 31) % 250000 for t in range(n)] for bb in range(b)])
    mask = ids != 2
    ext = (~mask)[:, None, None, :].float() * torch.finfo(torch.float32).min
    hd = hidden // heads

    def run():
        positions = torch.cumsum(mask.long(), 1) * mask.long() + 1
        x = F.layer_norm(word[ids] + pos[positions], (hidden,))
        for l in ls:
            q = F.linear(x, l["q"], l["b"]).view(b, n, heads, hd).transpose(1, 2)
            k = F.linear(x, l["k"], l["b"]).view(b, n, heads, hd).transpose(1, 2)
            v = F.linear(x, l["v"], l["b"]).view(b, n, heads, hd).transpose(1, 2)
            a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd) + ext, -1) @ v
            x = F.layer_norm(x + F.linear(a.transpose(1, 2).reshape(b, n, hidden), l["o"], l["b"]), (hidden,), l["w"], l["b"])
            x = F.layer_norm(x + F.linear(F.gelu(F.linear(x, l["i"], l["bi"])), l["out"], l["b"]), (hidden,), l["w"], l["b"])
        m = mask[..., None].float()
        return F.normalize((x * m).sum(1) / m.sum(1), dim=-1)

    return run, b * n


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def print_e5(seconds, how):
    print("torch e5 16x512 batch: %.3f s, %.1f texts/s, %.0f tokens/s (%s)" % (seconds, 16 / seconds, 16 * 512 / seconds, how))


def print_prefill(seconds, how):
    print("torch prefill 1024 tokens: %.2f s, %.1f tokens/s (%s)" % (seconds, 1024 / seconds, how))


def serve():
    passes = {"e5": e5_batch(), "prefill": qwen_prefill()}
    times = {name: [] for name in passes}
    print("ready", flush=True)
    while True:
        line = sys.stdin.readline()
        if not line:
            break
        command = line.strip()
        if command == "quit":
            break
        warm = command.startswith("warm ")  # runs the pass without counting it
        name = command[5:] if warm else command
        if name not in passes:
            print("error %s" % command, flush=True)
            continue
        run, tokens = passes[name]
        seconds = timed(run)
        if not warm:
            times[name].append(seconds)
        print("%s %.4f %.2f" % ("warm" if warm else name, seconds, tokens / seconds), flush=True)
    if times["e5"]:
        print_e5(statistics.median(times["e5"]), "median of %d runs" % len(times["e5"]))
    if times["prefill"]:
        print_prefill(statistics.median(times["prefill"]), "median of %d runs" % len(times["prefill"]))


print("torch %s, threads %d" % (torch.__version__, torch.get_num_threads()), flush=True)
if serving:
    serve()
else:
    run, _ = e5_batch()
    print_e5(min(timed(run) for _ in range(2)), "best of 2 runs")
    run, _ = qwen_prefill()
    print_prefill(timed(run), "one run")
