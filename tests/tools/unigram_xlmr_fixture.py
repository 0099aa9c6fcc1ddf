#!/usr/bin/python3
"""Builds a small Unigram tokenizer in the layout of XLM-R's tokenizer.json (multilingual-e5-small)
from a SentencePiece model trained here, and the ids SentencePiece itself gives for a test corpus.

The model is trained with Debian's python3-sentencepiece (nmt_nfkc normalisation, whose rules end up in
the model as a precompiled character map). The model file is read with a small protobuf reader of our
own, and tokenizer.json is written the way XLM-R's is: "<s>", "<pad>", "</s>", "<unk>" at ids 0-3, the
model's pieces after them shifted by one, "<mask>" last; the Precompiled normaliser with the map
followed by a Replace of runs of spaces; WhitespaceSplit and Metaspace "▁" pre-tokenizers; "<s> $A </s>"
post-processing; a Metaspace decoder.

usage: unigram_xlmr_fixture.py OUTPUT_FOLDER
writes tokenizer.json, tokenizer_config.json, corpus.json (fixed texts and seeded random mixtures) and expected.json
({"ids": [...], "decoded": [...]} with SentencePiece's ids mapped to the layout above and its decodings).
"""
import base64
import io
import json
import os
import struct
import sys

import sentencepiece as spm

TRAINING_LINES = [
    "The quick brown fox jumps over the lazy dog.",
    "A journey of a thousand miles begins with a single step.",
    "Knowledge is power, and power is knowledge when it is shared.",
    "Machine learning models turn text into vectors for semantic search.",
    "Documents, notes, pictures and recordings live together in one vault.",
    "Search in plain language finds what you meant, not only what you typed.",
    "机器学习模型把文本转换成向量，用于语义检索。",
    "文档、笔记、图片和录音都保存在同一个资料库里。",
    "用自然语言搜索，可以找到你真正想找的内容。",
    "今天天气很好，我们去公园散步吧。",
    "這是一個繁體中文的句子，用來測試分詞器。",
    "Café, naïve, façade and résumé keep their accents.",
    "Numbers like 2024, 3.14 and 1,000,000 appear in reports.",
    "Ｆｕｌｌｗｉｄｔｈ letters and ｄｉｇｉｔｓ １２３ become plain ones.",
    "Ligatures such as ﬁ and ﬂ are split by the normaliser.",
    "Tabs\tand\tnew lines\nare white space too.",
    "Mixed 中文 and English text 混合在一起 is common.",
    "passage: the embedding model reads passages with a prefix.",
    "query: how do I find my notes about tokenizers?",
]

TEST_TEXTS = [
    "The quick brown fox.",
    "Search in plain language.",
    "机器学习模型把文本转换成向量。",
    "Mixed 中文 and English 混合",
    "  leading and   repeated   spaces  ",
    "Tabs\tnew\nlines\r\nand\u3000ideographic space",
    "Ｆｕｌｌｗｉｄｔｈ ＡＢＣ １２３ and ﬁne ﬂow",
    "Café naïve e\u0301 A\u030a \u212b",
    "passage: vectors for semantic search",
    "query: zebra xylophone quizzical",
    "unknown ☃☃ and 😀😁 symbols ✈",
    "這是繁體中文",
    "",
    "x",
    "Numbers 2024 and 3.14",
]


# Pieces for random mixtures: trained words, characters the model has not seen, white space of several
# kinds, full-width forms, ligatures and combining marks that the normaliser rewrites.
MIXTURE_PIECES = [
    "the", "search", "vector", "passage", "query", "文本", "向量", "语义", "检索", "資料", "a", "x", "z", "Q",
    " ", "  ", "\t", "\n", "\r\n", "\u3000", "\u00a0", "\u2009", ".", ",", "!", "?", ":", "-", "'", "\"", "(",
    "2024", "7", "３", "Ｑ", "ａｂ", "\ufb01", "\ufb02", "e\u0301", "A\u030a", "\u212b", "\u00e9", "\u00df", "\u2460",
    "\u00bd", "\u2122", "\u2603", "\U0001F600", "\u0416", "\u03a9", "\u05d0", "\u0e01", "～", "＂", "\u200b",
]


def mixtures(count, seed):
    import random
    generator = random.Random(seed)
    texts = []
    for _ in range(count):
        texts.append("".join(generator.choice(MIXTURE_PIECES) for _ in range(generator.randint(1, 10))))
    return texts


def varint(stream):
    shift = result = 0
    while True:
        byte = stream.read(1)
        if not byte:
            raise ValueError("truncated varint")
        result |= (byte[0] & 0x7F) << shift
        if not byte[0] & 0x80:
            return result
        shift += 7


def fields(data):
    """(field number, wire type, value) of one protobuf message."""
    stream = io.BytesIO(data)
    while stream.tell() < len(data):
        key = varint(stream)
        number, wire = key >> 3, key & 7
        if wire == 0:
            yield number, wire, varint(stream)
        elif wire == 1:
            yield number, wire, stream.read(8)
        elif wire == 2:
            yield number, wire, stream.read(varint(stream))
        elif wire == 5:
            yield number, wire, stream.read(4)
        else:
            raise ValueError("unsupported wire type %d" % wire)


def read_model(blob):
    pieces, charsmap = [], b""
    for number, _, value in fields(blob):
        if number == 1:  # SentencePiece
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 3:  # NormalizerSpec
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    return pieces, charsmap


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(TRAINING_LINES * 3), model_writer=model, model_type="unigram", vocab_size=400,
        character_coverage=0.9995, normalization_rule_name="nmt_nfkc", num_threads=1, minloglevel=2,
        hard_vocab_limit=False)
    blob = model.getvalue()
    processor = spm.SentencePieceProcessor(model_proto=blob)
    pieces, charsmap = read_model(blob)
    assert pieces[0][0] == "<unk>" and pieces[1][0] == "<s>" and pieces[2][0] == "</s>"
    assert charsmap, "the model carries no precompiled character map"

    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[piece, score] for piece, score, _ in pieces[3:]]
    mask_id = len(vocab)
    vocab.append(["<mask>", 0.0])

    def added(id_, content, lstrip=False):
        return {"id": id_, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
                "normalized": False, "special": True}

    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
                         added(mask_id, "<mask>", lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]},
                               "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }
    config = {
        "bos_token": "<s>", "cls_token": "<s>", "eos_token": "</s>", "pad_token": "<pad>", "sep_token": "</s>",
        "unk_token": "<unk>", "model_max_length": 512, "tokenizer_class": "XLMRobertaTokenizer",
        "mask_token": {"__type": "AddedToken", "content": "<mask>", "lstrip": True, "normalized": True,
                       "rstrip": False, "single_word": False},
    }

    def layout_id(sp_id):
        return 3 if sp_id == processor.unk_id() else sp_id + 1

    texts = TEST_TEXTS + mixtures(300, 20260517)
    expected = {"ids": [], "decoded": []}
    for text in texts:
        sp_ids = processor.encode(text)
        expected["ids"].append([0] + [layout_id(i) for i in sp_ids] + [2])
        expected["decoded"].append(processor.decode(sp_ids))

    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    with open(os.path.join(out, "corpus.json"), "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
