#!/usr/bin/env python3
"""Independent reference of the speech engine's text tokenizer and codec-token sampler.

Tokenizer: trains a tiny byte-level BPE vocabulary on a mixed Chinese/English corpus (written as
"vocab.json" and "merges.txt", with a comment line, blank lines and malformed lines in the merges
file), then encodes test texts with the engine's rules written from their description: pieces cut
by byte classes (letters are ASCII letters and whole UTF-8 multi-byte sequences), GPT-2 byte
alphabet, merges by lowest rank (leftmost on ties), bracketed paralinguistic tags as fixed ids.

Sampler: repetition penalty, temperature softmax, top-k, top-p and the 32-bit linear congruential
draw, emulated in float32 with sequential sums; several draws per case with the history growing by
the drawn tokens.

usage: qwen3_tts_text_reference.py OUT_DIR
Writes OUT_DIR/tok/{vocab.json,merges.txt}, OUT_DIR/tokenizer_expected.json and
OUT_DIR/sampler_cases.json (inputs and expected draws).
"""
import json
import os
import sys

import numpy as np

F32 = np.float32

PARA_TAGS = ["[laugh]", "[sigh]", "[cough]", "[breath]", "[sniff]", "[sneeze]", "[yawn]", "[uhm]", "[cry]",
             "[surprise]", "[confirm]", "[question]", "[grumble]", "[shh]", "[gasp]", "[groan]"]


def byte_alphabet():
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table = {}
    extra = 256
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


BYTE_CHAR = byte_alphabet()


# ---------------------------------------------------------------- pieces

def is_blank(c):
    return c in b" \t\n\r"


def is_digit(c):
    return 48 <= c <= 57


def letter_len(s, i):
    if i >= len(s):
        return 0
    c = s[i]
    if 65 <= c <= 90 or 97 <= c <= 122:
        return 1
    if c >= 0xC0:
        n = 2 if c < 0xE0 else 3 if c < 0xF0 else 4
        return n if i + n <= len(s) else 0
    return 0


def is_other(s, i):
    return i < len(s) and not is_blank(s[i]) and not is_digit(s[i]) and letter_len(s, i) == 0


def letters_from(s, i):
    while True:
        n = letter_len(s, i)
        if n == 0:
            return i
        i += n


def others_from(s, i):
    while is_other(s, i):
        i += 1
    return i


def digits3_from(s, i):
    j = i
    while j < len(s) and j - i < 3 and is_digit(s[j]):
        j += 1
    return j


def pieces(s):
    """s: bytes. Returns a list of byte strings."""
    out = []
    i = 0
    n = len(s)
    while i < n:
        c = s[i]
        end = None
        if c == 0x27 and i + 1 < n:  # apostrophe
            two = s[i + 1:i + 2]
            three = s[i + 1:i + 3]
            if two in (b"s", b"t", b"m", b"d", b"S", b"T", b"M", b"D"):
                end = i + 2
            elif three in (b"re", b"RE", b"ve", b"VE", b"ll", b"LL"):
                end = i + 3
        if end is None and c == 0x20 and i + 1 < n and not is_blank(s[i + 1]):
            j = i + 1
            if letter_len(s, j):
                end = letters_from(s, j)
            elif is_digit(s[j]):
                end = digits3_from(s, j)
            else:
                end = others_from(s, j)
        if end is None and is_blank(c):
            j = i
            while j < n and is_blank(s[j]):
                j += 1
            end = j
        if end is None and letter_len(s, i):
            end = letters_from(s, i)
        if end is None and is_digit(c):
            end = digits3_from(s, i)
        if end is None and letter_len(s, i + 1):
            end = letters_from(s, i + 1)
        if end is None:
            j = max(others_from(s, i), i + 1)
            while j < n and s[j] in b"\r\n":
                j += 1
            end = j
        out.append(s[i:end])
        i = end
    return out


# ---------------------------------------------------------------- BPE

def bpe(piece, ranks):
    syms = [BYTE_CHAR[b] for b in piece]
    while len(syms) >= 2:
        best = None
        for k in range(len(syms) - 1):
            r = ranks.get((syms[k], syms[k + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, k)
        if best is None:
            break
        k = best[1]
        syms[k:k + 2] = [syms[k] + syms[k + 1]]
    return syms


def encode(text, vocab, ranks):
    ids = []
    for p in pieces(text.encode("utf-8")):
        for sym in bpe(p, ranks):
            if sym in vocab:
                ids.append(vocab[sym])
            else:
                ids.extend(vocab[ch] for ch in sym if ch in vocab)
    return ids


def encode_para(text, vocab, ranks):
    ids = []
    seg = 0
    i = 0
    while i < len(text):
        if text[i] == "[":
            for k, tag in enumerate(PARA_TAGS):
                if text.startswith(tag, i):
                    if i > seg:
                        ids += encode(text[seg:i], vocab, ranks)
                    ids.append(151646 + k)
                    seg = i + len(tag)
                    i = seg - 1
                    break
        i += 1
    if seg < len(text):
        ids += encode(text[seg:], vocab, ranks)
    return ids


CORPUS = [
    "The quick brown fox jumps over the lazy dog. The dog doesn't mind; it's sleeping.",
    "我们今天去公园散步，天气很好。我们看到了很多花。",
    "Speech synthesis turns text into audio: 12 frames per second, 24000 samples.",
    "你好，世界！Hello, world! 你好吗？I'm fine, thanks.",
    "They'll say we've done it, and we'd agree. THE END.",
    "在2026年，语音合成的速度越来越快。The speed is 1.5x faster.",
    "Aaaah, zzz... booo! sssss ooo zzzzz",
]


def train(corpus, merges_wanted):
    words = {}
    for text in corpus:
        for p in pieces(text.encode("utf-8")):
            key = tuple(BYTE_CHAR[b] for b in p)
            words[key] = words.get(key, 0) + 1
    merges = []
    for _ in range(merges_wanted):
        counts = {}
        for w, c in words.items():
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + c
        if not counts:
            break
        best = max(sorted(counts), key=lambda k: counts[k])
        merges.append(best)
        merged = {}
        for w, c in words.items():
            out = []
            k = 0
            while k < len(w):
                if k + 1 < len(w) and (w[k], w[k + 1]) == best:
                    out.append(w[k] + w[k + 1])
                    k += 2
                else:
                    out.append(w[k])
                    k += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + c
        words = merged
    return merges


TEXTS = [
    "Hello world",
    "Hello  world",
    "Hello \nworld",
    "12345 and 1234",
    "don't 'Re they'll WE'VE",
    "(word) end.",
    "we'Re here",
    "Aaaah booo zzz sssss zzzzzzz",
    "我们今天去公园散步，天气很好。",
    "你好，Speech world！在2026年 I'm here.\r\n\r\nNext line\tTab",
    "Mixed 中文 and English: 1.5x, \"quotes\" and back\\slash ~~~",
    "emoji 🙂 and café",
    "trailing spaces   ",
    "\u00e9\u00e8 \xff",
]

PARA_TEXTS = [
    "Hello [laugh] world",
    "[Laugh] stays text, [sigh]twice[sigh]",
    "[cough]",
    "",
    "open [ bracket [uhm] 你好[gasp]",
]


# ---------------------------------------------------------------- sampler

class Lcg:
    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFF

    def next(self):
        self.s = (self.s * 1103515245 + 12345) & 0xFFFFFFFF
        return F32((self.s >> 16) & 0x7FFF) / F32(32768.0)


def sample(logits, top_k, history, temperature, top_p, penalty, rng):
    x = logits.astype(F32).copy()
    n = len(x)
    if penalty != 1.0 and len(history) >= 1:
        inv = F32(F32(1.0) / F32(penalty))
        for t in history:
            if 0 <= t < n:
                x[t] = x[t] * inv if x[t] > 0 else x[t] * F32(penalty)
    if temperature < 1e-6:
        return int(np.argmax(x)) if n >= 2 else 0
    m = np.max(x)
    inv_t = F32(F32(1.0) / F32(temperature))
    p = np.exp(((x - m) * inv_t).astype(F32)).astype(F32)
    s = np.cumsum(p, dtype=F32)[-1]
    p = (p / s).astype(F32)
    if 0 < top_k < n:
        v = np.sort(p)[::-1][top_k - 1]
        p[p < v] = 0
    if 0 < top_p < 1:
        order = sorted(range(n), key=lambda i: (-float(p[i]), i))
        run = F32(0)
        for w, i in enumerate(order):
            run = F32(run + p[i])
            if run > F32(top_p):
                for j in order[w + 1:]:
                    p[j] = 0
                break
    total = np.cumsum(p, dtype=F32)[-1]
    if total > 0:
        p = (p / total).astype(F32)
    r = rng.next()
    cum = np.cumsum(p, dtype=F32)
    hit = np.nonzero(cum > r)[0]
    return int(hit[0]) if len(hit) else n - 1


def sampler_cases():
    rng = np.random.default_rng(7)
    cases = []
    settings = [
        # n, top_k, temperature, top_p, penalty
        (3072, 50, 0.9, 1.0, 1.05),
        (3072, 50, 0.2, 1.0, 1.05),
        (3072, 0, 1.0, 0.8, 1.0),
        (3072, 20, 1.3, 0.5, 1.2),
        (100, 100, 0.7, 1.0, 1.0),
        (64, 5, 1.0, 0.95, 2.0),
    ]
    for k, (n, top_k, temp, top_p, pen) in enumerate(settings):
        seed = int(rng.integers(0, 2 ** 32))
        draws = 12
        logits = [(rng.standard_normal(n) * 3.0).astype(F32) for _ in range(draws)]
        lcg = Lcg(seed)
        history = [int(t) for t in rng.integers(0, n, size=5)]
        history0 = list(history)
        out = []
        for t in range(draws):
            tok = sample(logits[t], top_k, history, temp, top_p, pen, lcg)
            out.append(tok)
            history.append(tok)
        cases.append({"n": n, "top_k": top_k, "temperature": temp, "top_p": top_p, "penalty": pen, "seed": seed,
                      "history": history0, "logits": [[float(v) for v in row] for row in logits],
                      "draws": out, "final_seed": lcg.s})
    return cases


def main():
    out = sys.argv[1]
    tok_dir = os.path.join(out, "tok")
    os.makedirs(tok_dir, exist_ok=True)
    merges = train(CORPUS, 160)
    vocab = {}
    for b in range(256):
        vocab[BYTE_CHAR[b]] = len(vocab)
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    vocab["<|im_start|>"] = 151644
    vocab["<|im_end|>"] = 151645
    vocab["\U0001F642smile"] = 151700  # written with a surrogate pair escape
    with open(os.path.join(tok_dir, "vocab.json"), "w", encoding="ascii") as f:
        json.dump(vocab, f, ensure_ascii=True, indent=1)
    lines = ["#version: 0.2"]
    for k, (a, b) in enumerate(merges):
        lines.append("%s %s" % (a, b))
        if k == 3:
            lines += ["", "nospace", " leading", "trailing "]
    with open(os.path.join(tok_dir, "merges.txt"), "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(lines[:10]) + "\n" + "\n".join(lines[10:]) + "\n")
    ranks = {m: r for r, m in enumerate(merges)}

    expected = {"max_id": 151700, "vocab_count": len(vocab), "merges": len(merges), "encode": [], "para": []}
    for t in TEXTS:
        b = t.encode("utf-8")
        expected["encode"].append({"text": t, "ids": encode(t, vocab, ranks),
                                   "pieces": [len(p) for p in pieces(b)]})
    for t in PARA_TEXTS:
        expected["para"].append({"text": t, "ids": encode_para(t, vocab, ranks)})
    with open(os.path.join(out, "tokenizer_expected.json"), "w") as f:
        json.dump(expected, f, ensure_ascii=True)
    with open(os.path.join(out, "sampler_cases.json"), "w") as f:
        json.dump(sampler_cases(), f)


if __name__ == "__main__":
    main()
