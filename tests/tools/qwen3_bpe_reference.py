#!/usr/bin/python3
"""Independent reference encoder for byte-level BPE tokenizer.json files of the Qwen2/Qwen3 kind.

Written from the textbook GPT-2 algorithm, without the library under test and without any tokenizer
package: added tokens are split off first (leftmost, longest), the rest is NFC-normalised, cut into
words by a hand-written scanner that follows the Qwen pre-tokenizer pattern alternative by alternative,
mapped to GPT-2's byte alphabet and merged pair by pair in rank order.

usage: qwen3_bpe_reference.py TOKENIZER_JSON CORPUS_JSON OUTPUT_JSON
CORPUS_JSON is a list of texts; OUTPUT_JSON receives a list of id lists, one per text.
"""
import json
import sys
import unicodedata

QWEN_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|"
                r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

# The Unicode White_Space property, which \s means in the pattern.
WHITE_SPACE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {
    chr(c) for c in range(0x2000, 0x200B)}


def is_space(c):
    return c in WHITE_SPACE


def is_letter(c):
    return unicodedata.category(c).startswith("L")


def is_number(c):
    return unicodedata.category(c).startswith("N")


def is_other(c):
    return not (is_space(c) or is_letter(c) or is_number(c))


def match_at(t, i):
    """Length of the pattern's match at position i (alternatives in order, greedy with backtracking)."""
    n = len(t)
    # 1. contractions, case-insensitive
    if t[i] == "'":
        if t[i + 1:i + 3].lower() in ("re", "ve", "ll"):
            return 3
        if t[i + 1:i + 2].lower() in ("s", "t", "m", "d"):
            return 2
    # 2. [^\r\n\p{L}\p{N}]?\p{L}+
    j = i
    if t[j] not in "\r\n" and not is_letter(t[j]) and not is_number(t[j]) and j + 1 < n and is_letter(t[j + 1]):
        j += 1
    if is_letter(t[j]):
        while j < n and is_letter(t[j]):
            j += 1
        return j - i
    # 3. \p{N}
    if is_number(t[i]):
        return 1
    # 4.  ?[^\s\p{L}\p{N}]+[\r\n]*
    j = i
    if t[j] == " " and j + 1 < n and is_other(t[j + 1]):
        j += 1
    if is_other(t[j]):
        while j < n and is_other(t[j]):
            j += 1
        while j < n and t[j] in "\r\n":
            j += 1
        return j - i
    if is_space(t[i]):
        k = i
        while k < n and is_space(t[k]):
            k += 1
        # 5. \s*[\r\n]+ : up to the last line break of the run
        last = max((m for m in range(i, k) if t[m] in "\r\n"), default=None)
        if last is not None:
            return last + 1 - i
        # 6. \s+(?!\S)
        if k == n:
            return k - i
        if k - i >= 2:
            return k - 1 - i
        # 7. \s+
        return k - i
    return 1


def pre_tokenize(text):
    words, i = [], 0
    while i < len(text):
        length = match_at(text, i)
        words.append(text[i:i + length])
        i += length
    return words


def bytes_to_unicode():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    mapping, extra = {}, 0
    for b in range(256):
        if b in printable:
            mapping[b] = chr(b)
        else:
            mapping[b] = chr(256 + extra)
            extra += 1
    return mapping


class Reference:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        model = data["model"]
        assert model["type"] == "BPE"
        assert data["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] == QWEN_PATTERN, \
            "this reference only follows the Qwen pre-tokenizer pattern"
        assert data["normalizer"]["type"] == "NFC"
        self.vocab = model["vocab"]
        self.ranks = {}
        for rank, merge in enumerate(model["merges"]):
            pair = tuple(merge) if isinstance(merge, list) else tuple(merge.split(" ", 1))
            self.ranks.setdefault(pair, rank)
        self.added = {t["content"]: t["id"] for t in data["added_tokens"]}
        self.byte_map = bytes_to_unicode()

    def bpe(self, word):
        symbols = list(word)
        while len(symbols) > 1:
            pairs = {(symbols[k], symbols[k + 1]) for k in range(len(symbols) - 1)}
            best = min(pairs, key=lambda p: self.ranks.get(p, float("inf")))
            if best not in self.ranks:
                break
            merged, k = [], 0
            while k < len(symbols):
                if k + 1 < len(symbols) and (symbols[k], symbols[k + 1]) == best:
                    merged.append(symbols[k] + symbols[k + 1])
                    k += 2
                else:
                    merged.append(symbols[k])
                    k += 1
            symbols = merged
        return [self.vocab[s] for s in symbols]

    def encode_plain(self, text):
        ids = []
        for word in pre_tokenize(unicodedata.normalize("NFC", text)):
            mapped = "".join(self.byte_map[b] for b in word.encode("utf-8"))
            ids.extend(self.bpe(mapped))
        return ids

    def encode(self, text):
        ids, pending, i = [], [], 0
        contents = sorted(self.added, key=len, reverse=True)
        while i < len(text):
            hit = next((c for c in contents if text.startswith(c, i)), None)
            if hit is None:
                pending.append(text[i])
                i += 1
                continue
            ids.extend(self.encode_plain("".join(pending)))
            pending = []
            ids.append(self.added[hit])
            i += len(hit)
        ids.extend(self.encode_plain("".join(pending)))
        return ids


def main():
    reference = Reference(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        corpus = json.load(f)
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        json.dump([reference.encode(text) for text in corpus], f)


if __name__ == "__main__":
    main()
