#!/usr/bin/env python3
"""Compares the embedding runner on real weights with the publisher's own code.

The runner's path (tokenizer, encoder, pooling) runs through tessaril_embed_texts
(tests/real-models/EmbedTexts.cpp); the reference is the Hugging Face tokenizer for the ids and
sentence-transformers for the vectors, on the pinned "multilingual-minilm" model
(tests/fixtures/real-models/pins.json), which shares the embedding model's family: XLM-R's Unigram
tokenizer in front of a BERT encoder, mean pooling.

The texts are the 200 of tests/fixtures/real-models/embedding-texts.json: for each topic an English and
a Chinese passage with "passage: " and an English and a Chinese query with "query: ", as the app embeds
them, and some texts that exercise the normaliser, as passages. The runner's vectors are mean-pooled,
layer-normalised (no scale or shift) and scaled to unit length; the reference applies the same to
sentence-transformers' mean-pooled vectors, and the plain cosine to those is reported beside it.

  /work/venv/bin/python embedding_reference.py TOOL [--folder MODEL_FOLDER] [--write-fixture]

Needs a Python with sentence-transformers (here the venv /work/venv). A text longer than 512 tokens is
checked too: the runner keeps its first 512 ids (its end token cut off), so its reference is the
publisher's encoder run on those ids. Exits 1 when an id differs or a cosine is below
0.999. --write-fixture writes tests/fixtures/real-models/multilingual-minilm-embeddings.json: a few texts
with their reference ids (and for some their vectors), which the real-models test checks the runner against.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "real-models")
TEXTS = os.path.join(FIXTURES, "embedding-texts.json")
OUTPUT = os.path.join(FIXTURES, "multilingual-minilm-embeddings.json")
MIN_COSINE = 0.999
# The texts kept in the fixture with their vectors: passages and queries of both languages and some of the
# normaliser's cases; and more of those with their ids alone.
VECTOR_PICKS = [0, 1, 2, 3, 180, 181, 190, 194]
ID_PICKS = [183, 185, 186, 189, 193, 197]


def corpus():
    with open(TEXTS, encoding="utf-8") as handle:
        data = json.load(handle)
    texts = []
    for topic in data["topics"]:
        texts += ["passage: " + topic["en"], "passage: " + topic["zh"], "query: " + topic["qen"], "query: " + topic["qzh"]]
    texts += ["passage: " + text for text in data["special"]]
    return texts


def app_pooling(vectors):
    centred = vectors - vectors.mean(axis=1, keepdims=True)
    normed = centred / np.sqrt((centred * centred).mean(axis=1, keepdims=True) + 1e-5)
    return normed / np.linalg.norm(normed, axis=1, keepdims=True)


def unit(vectors):
    return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--folder")
    parser.add_argument("--write-fixture", action="store_true")
    args = parser.parse_args()
    folder = args.folder or subprocess.check_output(
        [sys.executable, os.path.join(HERE, "real_models.py"), "folder", "multilingual-minilm"], text=True).strip()

    from sentence_transformers import SentenceTransformer
    from transformers import AutoTokenizer

    texts = corpus()
    tokenizer = AutoTokenizer.from_pretrained(folder)
    reference_ids = [tokenizer(text, add_special_tokens=True, truncation=False)["input_ids"] for text in texts]
    model = SentenceTransformer(folder, device="cpu")
    model.max_seq_length = 512
    raw = model.encode(texts, batch_size=16, convert_to_numpy=True).astype(np.float64)
    reference = app_pooling(raw)

    long_text = "passage: " + " ".join(text[len("passage: "):] for text in texts[:180:4] + texts[1:180:4])
    long_ids = tokenizer(long_text, add_special_tokens=True, truncation=False)["input_ids"]
    import torch
    with torch.inference_mode():
        states = model[0].auto_model(input_ids=torch.tensor([long_ids[:512]])).last_hidden_state[0]
    long_reference = app_pooling(states.mean(dim=0, keepdim=True).double().numpy())[0]

    ours = json.loads(subprocess.run([args.tool, folder], input=json.dumps({"texts": texts + [long_text]}), capture_output=True,
                                     text=True, check=True).stdout)
    long_ours, long_vector = ours["ids"].pop(), np.array(ours["vectors"].pop(), dtype=np.float64)
    vectors = np.array(ours["vectors"], dtype=np.float64)

    mismatched = [i for i, ids in enumerate(ours["ids"]) if ids != reference_ids[i]]
    cosines = np.sum(vectors * reference, axis=1)
    plain = np.sum(vectors * unit(raw), axis=1)
    lengths = [len(ids) for ids in reference_ids]
    print("texts %d (%d-%d tokens), token ids identical for %d" % (len(texts), min(lengths), max(lengths),
                                                                  len(texts) - len(mismatched)))
    for i in mismatched:
        if i < 0:
            continue
        print("  ids differ for %r\n    ours %s\n    hf   %s" % (texts[i], ours["ids"][i], reference_ids[i]))
    print("cosine to the reference: min %.7f, mean %.7f; largest 1 - cosine %.2e (for %r)"
          % (cosines.min(), cosines.mean(), 1 - cosines.min(), texts[int(cosines.argmin())][:60]))
    print("cosine to sentence-transformers' plain vectors: min %.7f, mean %.7f" % (plain.min(), plain.mean()))
    long_cosine = float(long_vector @ long_reference)
    print("text of %d tokens cut to 512 ids: ids %s, cosine %.7f" % (len(long_ids), "identical" if long_ours == long_ids else "differ",
                                                                   long_cosine))
    if long_ours != long_ids:
        mismatched.append(-1)
    low = [i for i in range(len(texts)) if cosines[i] < MIN_COSINE] + ([-1] if long_cosine < MIN_COSINE else [])
    for i in low:
        if i >= 0:
            print("  cosine %.6f for %r" % (cosines[i], texts[i]))

    if args.write_fixture:
        lines = ['{"model": "multilingual-minilm", "texts": [']
        picks = VECTOR_PICKS + ID_PICKS
        for n, i in enumerate(picks):
            entry = {"text": texts[i], "ids": reference_ids[i]}
            if i in VECTOR_PICKS:
                entry["vector"] = [round(float(v), 5) for v in reference[i]]
            lines.append(json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + ("," if n + 1 < len(picks) else ""))
        lines.append("]}")
        with open(OUTPUT, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines) + "\n")
        print("wrote %s" % os.path.relpath(OUTPUT))
    return 1 if mismatched or low else 0


if __name__ == "__main__":
    sys.exit(main())
