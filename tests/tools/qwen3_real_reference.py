#!/work/venv/bin/python
"""The runtime's Qwen3 path on real trained weights, held against the publishers' code.

Runs in the reference venv (transformers, torch, mlx[cpu], mlx-lm):

  qwen3_real_reference.py PROBE [--fixture OUT.json] [--greedy N]

PROBE is the tessaril_qwen3_probe binary. The Qwen3 folders made by qwen3_real_model.py from the pinned
SmolLM2-135M-Instruct weights are checked, then:
  - the 4-bit folder's tensors against mlx.core.quantize of the float folder's (byte for byte);
  - the runtime's token ids of 20 prompts (English, Chinese, code, numbers and the app's summary prompts
    inside the chat template) against the Hugging Face tokenizer's;
  - the runtime's logits at every position against transformers' Qwen3ForCausalLM in float32 on the
    same weights (the float folder, and the 4-bit folder dequantised), against mlx-lm on the 4-bit
    folder and against the source's own LlamaForCausalLM: max / mean absolute error, top-1 agreement,
    whether N greedy tokens are the same, and perplexity on real text.
With --fixture it writes the compact reference the real-models tests compare with: a few prompts' ids,
the reference's greedy tokens after them, its top logits, and its per-token top-1 and perplexity on a
short real text.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import qwen3_real_model  # noqa: E402

DOCUMENT_EN = (
    "# Quarterly maintenance report\n\n"
    "The pumping station on the north bank ran for 2,184 hours this quarter, 6% more than last year. "
    "Two of the four pumps had their seals replaced in March after the inspection found slow leaks. "
    "The control software was updated to version 4.2, which logs pressure every ten seconds instead of "
    "every minute.\n\n## Costs\n\nParts cost 18,400 euros and labour 9,750 euros. The budget for the next "
    "quarter sets aside 12,000 euros for a spare motor.\n\n## Next steps\n\n- Replace the seals of pumps 3 and 4.\n"
    "- Train two more operators on the new software.\n- Review the alarm thresholds with the city engineers.\n"
)
DOCUMENT_ZH = (
    "# 城市图书馆年度报告\n\n"
    "今年图书馆共接待读者四十二万人次，比去年增加百分之十二。新开设的儿童阅读区每天开放十小时，"
    "周末举办故事会和手工课。馆藏新增图书一万八千册，其中电子书占三分之一。\n\n"
    "## 问题\n\n老馆的空调系统经常故障，夏季阅览室温度过高。部分读者反映自助借还机操作复杂。\n\n"
    "## 计划\n\n明年将更换空调设备，并为自助借还机增加语音提示。"
)
PAGES_EN = (
    "Page 1: The survey asked 1,200 residents about public transport. 64% take the bus at least once a week. "
    "Page 2: Most complaints concern late evening service; buses after 22:00 run only every 40 minutes. "
    "Page 3: The council proposes a night line from the station to the hospital, starting in September."
)

PROMPTS = [
    ("text", "The history of the printing press begins in the fifteenth century, when Johannes Gutenberg"),
    ("text", "Photosynthesis is the process by which green plants use sunlight to"),
    ("text", "Q: What is the capital of France?\nA:"),
    ("text", "Dear team,\n\nThank you all for the hard work on the release last week. I would like to"),
    ("text", "I'm sure they'll say it's fine, but we've seen what happens when you don't check twice."),
    ("text", "人工智能是计算机科学的一个分支，它试图理解智能的本质，"),
    ("text", "北京是中国的首都，也是一座有着三千多年历史的古城。"),
    ("text", "今天天气很好，我们去公园散步吧。"),
    ("text", "混合 text 和中文 mixed 123 数字 4567，价格是 ¥1,299.00。"),
    ("text", "def fibonacci(n):\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n    if n < 2:\n        return n\n"),
    ("text", "#include <vector>\n\nint sum(const std::vector<int>& values) {\n    int total = 0;\n    for (int v : values)"),
    ("text", "{\"name\": \"tessaril\", \"version\": \"1.2.3\", \"tags\": [\"notes\", \"pdf\"], \"count\": 42}"),
    ("text", "Numbers 3.14159 and 1,000,000 and 2024-12-28T23:59:59Z and ２０２４年 ½ ⅔"),
    ("chat", "Write one sentence about the sea."),
    ("summary", {"kind": "markdown", "language": "en", "text": DOCUMENT_EN}),
    ("summary", {"kind": "markdown", "language": "zh-Hans", "text": DOCUMENT_ZH}),
    ("summary", {"kind": "markdown-section", "language": "en", "text": DOCUMENT_EN}),
    ("summary", {"kind": "word", "language": "en", "text": DOCUMENT_EN}),
    ("summary", {"kind": "pdf", "language": "en", "text": PAGES_EN}),
    ("summary", {"kind": "pdf", "language": "zh-Hans", "text": DOCUMENT_ZH}),
]
# Real prose for perplexity: the app's own user guides.
PERPLEXITY_TEXTS = [
    ("en", os.path.join(ROOT, "resources", "Guides", "Documents-Guide.md")),
    ("zh", os.path.join(ROOT, "resources", "Guides", "文档指南.md")),
]
PERPLEXITY_TOKENS = 512
# The compact reference: these prompts, and the first tokens of the English guide.
FIXTURE_PROMPTS = [0, 5, 9, 12, 14]
FIXTURE_GREEDY = 16
FIXTURE_TEXT_TOKENS = 128
FIXTURE_TOP = 5


def run_probe(probe, folder, request, env):
    with tempfile.TemporaryDirectory(prefix="qwen3-real-") as work:
        request_path = os.path.join(work, "request.json")
        response_path = os.path.join(work, "response.json")
        if "run" in request:
            request = dict(request, logits=os.path.join(work, "logits-"))
        with open(request_path, "w", encoding="utf-8") as handle:
            json.dump(request, handle, ensure_ascii=False)
        subprocess.run([probe, folder, request_path, response_path], check=True, env=env)
        with open(response_path, encoding="utf-8") as handle:
            response = json.load(handle)
        if "run" in request:
            vocab = None
            response["logits"] = []
            for index, ids in enumerate(request["run"]):
                raw = np.fromfile(os.path.join(work, "logits-%d.f32" % index), dtype=np.float32)
                vocab = raw.size // len(ids)
                response["logits"].append(raw.reshape(len(ids), vocab))
        return response


def bf16_tensor_to_f32(tensor):
    import torch

    return tensor.to(torch.float32)


def dequantised_state(folder):
    """The 4-bit folder's weights as float32 torch tensors: w = scale * level + bias per group."""
    import torch

    tensors = qwen3_real_model.read_safetensors(os.path.join(folder, "model.safetensors"))
    state = {}
    for name, (dtype, array) in tensors.items():
        if name.endswith(".scales") or name.endswith(".biases"):
            continue
        if dtype == "U32":
            prefix = name[: -len(".weight")]
            words = array.astype(np.uint32)
            levels = (words[..., None] >> (np.arange(8, dtype=np.uint32) * 4)) & np.uint32(15)
            levels = levels.reshape(words.shape[0], -1).astype(np.float32)
            scales = qwen3_real_model.bf16_to_f32(tensors[prefix + ".scales"][1])
            biases = qwen3_real_model.bf16_to_f32(tensors[prefix + ".biases"][1])
            groups = levels.reshape(levels.shape[0], scales.shape[1], -1)
            weight = (groups * scales[..., None] + biases[..., None]).reshape(levels.shape)
            state[name] = torch.from_numpy(np.ascontiguousarray(weight))
        else:
            state[name] = torch.from_numpy(qwen3_real_model.bf16_to_f32(array).copy())
    if "lm_head.weight" not in state:
        state["lm_head.weight"] = state["model.embed_tokens.weight"]
    return state


def torch_model(folder, kind, state=None):
    import torch
    import transformers

    cls = transformers.LlamaForCausalLM if kind == "llama" else transformers.Qwen3ForCausalLM
    model = cls.from_pretrained(folder, torch_dtype=torch.float32, attn_implementation="eager")
    if state is not None:
        missing, unexpected = model.load_state_dict(state, strict=False)
        if [m for m in missing if m != "lm_head.weight"] or unexpected:
            raise SystemExit("dequantised weights do not fit: %s %s" % (missing, unexpected))
        model.tie_weights()
    model.eval()
    return model


def torch_logits(model, ids):
    import torch

    with torch.no_grad():
        return model(torch.tensor([ids])).logits[0].float().numpy()


def torch_greedy(model, ids, count, stops):
    import torch

    with torch.no_grad():
        out = model.generate(torch.tensor([ids]), attention_mask=torch.ones(1, len(ids), dtype=torch.long), max_new_tokens=count,
                             do_sample=False, eos_token_id=stops, pad_token_id=stops[0])
    tokens = out[0, len(ids):].tolist()
    # generate() keeps the stop token it ended on; the runtime's iterator ends without emitting it.
    if tokens and tokens[-1] in stops:
        tokens.pop()
    return tokens


def mlx_runner(folder):
    import mlx.core as mx
    from mlx_lm import load

    model, _ = load(folder)

    def logits(ids):
        out = model(mx.array([ids]))
        return np.array(out[0].astype(mx.float32))

    def greedy(ids, count, stops):
        from mlx_lm.models.cache import make_prompt_cache

        cache = make_prompt_cache(model)
        out = model(mx.array([ids]), cache=cache)
        tokens = []
        while len(tokens) < count:
            token = int(mx.argmax(out[0, -1]).item())
            if token in stops:
                break
            tokens.append(token)
            out = model(mx.array([[token]]), cache=cache)
        return tokens

    return logits, greedy


def check_mlx_quantisation(float_folder, quant_folder):
    import mlx.core as mx

    source = mx.load(os.path.join(float_folder, "model.safetensors"))
    ours = mx.load(os.path.join(quant_folder, "model.safetensors"))
    checked = 0
    for name, tensor in source.items():
        if name + "" not in ours or ours[name].dtype != mx.uint32:
            continue
        words, scales, biases = mx.quantize(tensor, group_size=qwen3_real_model.GROUP_SIZE, bits=qwen3_real_model.BITS)
        prefix = name[: -len(".weight")]
        for label, mine, theirs in (("weight", ours[name], words), ("scales", ours[prefix + ".scales"], scales),
                                    ("biases", ours[prefix + ".biases"], biases)):
            a = np.array(mine.view(mx.uint32) if mine.dtype == mx.uint32 else mine.view(mx.uint16))
            b = np.array(theirs.view(mx.uint32) if theirs.dtype == mx.uint32 else theirs.view(mx.uint16))
            if a.shape != b.shape or not np.array_equal(a, b):
                raise SystemExit("4-bit %s of %s differs from mlx.core.quantize (%d of %d values)" %
                                 (label, name, int(np.sum(a != b)) if a.shape == b.shape else -1, b.size))
        checked += 1
    return checked


def compare(ours, theirs):
    diff = np.abs(ours.astype(np.float64) - theirs.astype(np.float64))
    top1 = np.mean(np.argmax(ours, axis=1) == np.argmax(theirs, axis=1))
    return float(diff.max()), float(diff.mean()), float(top1)


def log_softmax(logits):
    logits = logits.astype(np.float64)
    top = logits.max(axis=-1, keepdims=True)
    return logits - top - np.log(np.exp(logits - top).sum(axis=-1, keepdims=True))


def perplexity(logits, ids):
    logp = log_softmax(logits[:-1])
    nll = -logp[np.arange(len(ids) - 1), ids[1:]]
    return float(math.exp(nll.mean()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("probe")
    parser.add_argument("--fixture")
    parser.add_argument("--greedy", type=int, default=64)
    parser.add_argument("--skip-mlx", action="store_true")
    args = parser.parse_args()
    env = dict(os.environ)
    started = time.time()

    import torch
    import transformers

    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "8")))
    source = qwen3_real_model.source_folder()
    folders = qwen3_real_model.build(source)
    float_folder, quant_folder = folders["float"], folders["4bit"]
    if not args.skip_mlx:
        print("mlx.core.quantize: %d tensors byte-identical" % check_mlx_quantisation(float_folder, quant_folder))

    # Prompt texts and token ids, ours against the Hugging Face tokenizer's.
    summary_items = [item for kind, item in PROMPTS if kind == "summary"]
    texts = run_probe(args.probe, float_folder, {"summaryPrompts": summary_items}, env)["summaryPrompts"]
    prompt_texts, chat_texts = [], []
    for kind, item in PROMPTS:
        prompt_texts.append(texts.pop(0) if kind == "summary" else item)
        chat_texts.append(kind != "text")
    guides = []
    for _, path in PERPLEXITY_TEXTS:
        with open(path, encoding="utf-8") as handle:
            guides.append(handle.read())
    plain = [t for t, chat in zip(prompt_texts, chat_texts) if not chat] + guides
    chat = [t for t, is_chat in zip(prompt_texts, chat_texts) if is_chat]
    ids_response = run_probe(args.probe, float_folder, {"encode": plain, "chat": chat}, env)
    # The reference tokenizer is the tokenizers library reading tokenizer.json. transformers' own class
    # (GPT2Tokenizer, as tokenizer_config.json names it) rebuilds a plain ByteLevel pre-tokenizer and
    # loses the file's Digits step; where it differs it is only reported.
    import tokenizers

    hf = transformers.AutoTokenizer.from_pretrained(float_folder)
    fast = tokenizers.Tokenizer.from_file(os.path.join(float_folder, "tokenizer.json"))
    mismatches, transformers_differ = 0, 0
    ours_plain, ours_chat = list(ids_response["encode"]), list(ids_response["chat"])
    prompt_ids = []

    def check(label, mine, theirs, loose):
        if mine != theirs:
            first = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b), min(len(mine), len(theirs)))
            print("TOKEN IDS DIFFER (%s) at %d: ours %s, tokenizers %s" % (label, first, mine[first:first + 8], theirs[first:first + 8]))
        if loose != theirs:
            print("  (transformers' %s differs from tokenizer.json on %s)" % (type(hf).__name__, label))
        return (mine != theirs), (loose != theirs)

    for text, is_chat in zip(prompt_texts, chat_texts):
        if is_chat:
            mine = ours_chat.pop(0)
            rendered = hf.apply_chat_template([{"role": "user", "content": text}], add_generation_prompt=True, tokenize=False)
            theirs = fast.encode(rendered, add_special_tokens=False).ids
            loose = hf.encode(rendered, add_special_tokens=False)
        else:
            mine = ours_plain.pop(0)
            theirs = fast.encode(text, add_special_tokens=False).ids
            loose = hf.encode(text, add_special_tokens=False)
        bad, other = check(text[:40].replace("\n", " "), mine, theirs, loose)
        mismatches += bad
        transformers_differ += other
        prompt_ids.append(mine)
    guide_ids = []
    for (language, _), text in zip(PERPLEXITY_TEXTS, guides):
        mine = ours_plain.pop(0)
        bad, other = check("%s guide" % language, mine, fast.encode(text, add_special_tokens=False).ids,
                           hf.encode(text, add_special_tokens=False))
        mismatches += bad
        transformers_differ += other
        guide_ids.append(mine[:PERPLEXITY_TOKENS])
    total_tokens = sum(len(i) for i in prompt_ids)
    print("token ids: %d of %d texts identical to the tokenizers library's (%d prompt tokens); transformers' class differs on %d" %
          (len(prompt_ids) + len(guide_ids) - mismatches, len(prompt_ids) + len(guide_ids), total_tokens, transformers_differ))

    stops = sorted({2, hf.eos_token_id})
    runs = prompt_ids + guide_ids
    results = {}
    for label, folder in (("float", float_folder), ("4bit", quant_folder)):
        results[label] = run_probe(args.probe, folder, {"run": runs, "greedy": args.greedy, "blockSize": 256}, env)

    references = [
        ("float", "transformers Qwen3 (float folder)", lambda: torch_model(float_folder, "qwen3")),
        ("4bit", "transformers Qwen3 (4-bit dequantised)", lambda: torch_model(float_folder, "qwen3", dequantised_state(quant_folder))),
        ("float", "transformers Llama (SmolLM2 source)", lambda: torch_model(source, "llama")),
    ]
    summary = {}
    fixture_reference = None
    for ours_label, name, make in references:
        model = make()
        print("%s: running (%.0f s so far)" % (name, time.time() - started), flush=True)
        ours = results[ours_label]
        rows = []
        for index, ids in enumerate(runs):
            theirs = torch_logits(model, ids)
            rows.append(compare(ours["logits"][index], theirs) + (theirs,))
        greedy_same = []
        for index, ids in enumerate(prompt_ids):
            ref = torch_greedy(model, ids, args.greedy, stops)
            greedy_same.append(ref == ours["greedy"][index])
            if ref != ours["greedy"][index]:
                mine = ours["greedy"][index]
                at = next((i for i, (a, b) in enumerate(zip(mine, ref)) if a != b), min(len(mine), len(ref)))
                print("  %s: greedy of prompt %d differs at token %d (ours %s, reference %s)" % (name, index, at, mine[at:at + 3], ref[at:at + 3]))
        prompt_rows = rows[: len(prompt_ids)]
        print("%s vs ours (%s folder):" % (name, ours_label))
        print("  logits over %d prompts: max abs error %.4g, mean abs error %.4g, top-1 agreement %.4f" %
              (len(prompt_rows), max(r[0] for r in prompt_rows), np.mean([r[1] for r in prompt_rows]),
               np.sum([r[2] * len(i) for r, i in zip(prompt_rows, prompt_ids)]) / total_tokens))
        print("  greedy %d-token continuations identical: %d of %d" % (args.greedy, sum(greedy_same), len(greedy_same)))
        for (language, _), ids, row, index in zip(PERPLEXITY_TEXTS, guide_ids, rows[len(prompt_ids):], range(len(prompt_ids), len(runs))):
            print("  perplexity on the %s guide (%d tokens): ours %.4f, reference %.4f, top-1 agreement %.4f" %
                  (language, len(ids), perplexity(ours["logits"][index], ids), perplexity(row[3], ids), row[2]))
        summary[name] = rows
        if ours_label == "4bit" and fixture_reference is None:
            fixture_reference = (model, rows)
        else:
            del model

    if not args.skip_mlx:
        logits_of, greedy_of = mlx_runner(quant_folder)
        ours = results["4bit"]
        rows = [compare(ours["logits"][i], logits_of(ids)) for i, ids in enumerate(prompt_ids)]
        same = [greedy_of(ids, args.greedy, stops) == ours["greedy"][i] for i, ids in enumerate(prompt_ids)]
        print("mlx-lm (4-bit folder, bfloat16 activations) vs ours (4bit folder):")
        print("  logits: max abs error %.4g, mean abs error %.4g, top-1 agreement %.4f" %
              (max(r[0] for r in rows), np.mean([r[1] for r in rows]),
               np.sum([r[2] * len(i) for r, i in zip(rows, prompt_ids)]) / total_tokens))
        print("  greedy %d-token continuations identical: %d of %d" % (args.greedy, sum(same), len(same)))
        for (language, _), ids in zip(PERPLEXITY_TEXTS, guide_ids):
            print("  perplexity on the %s guide: mlx-lm %.4f" % (language, perplexity(logits_of(ids), ids)))

    if args.fixture:
        model, rows = fixture_reference
        entries = []
        for index in FIXTURE_PROMPTS:
            ids = prompt_ids[index]
            last = rows[index][3][-1]
            top = np.argsort(-last)[:FIXTURE_TOP]
            greedy = torch_greedy(model, ids, FIXTURE_GREEDY, stops)
            # The lead of each greedy choice over the runner-up: where it is slim, a runtime whose
            # products round differently may take the other token.
            margins, sequence = [], list(ids)
            for token in greedy:
                ordered = np.sort(torch_logits(model, sequence)[-1])[::-1]
                margins.append(round(float(ordered[0] - ordered[1]), 3))
                sequence.append(token)
            entry = {"summary": PROMPTS[index][1]} if PROMPTS[index][0] == "summary" else {"text": prompt_texts[index]}
            entry.update({"ids": ids, "greedy": greedy, "greedyMargins": margins, "topIds": [int(t) for t in top],
                          "topLogits": [round(float(last[t]), 4) for t in top]})
            entries.append(entry)
        text_ids = guide_ids[0][:FIXTURE_TEXT_TOKENS]
        text_logits = torch_logits(model, text_ids)
        fixture = {
            "model": "smollm2-135m-instruct as Qwen3, MLX 4-bit (group 64), dequantised into transformers Qwen3ForCausalLM float32",
            "transformers": transformers.__version__,
            "prompts": entries,
            "text": {
                "source": "resources/Guides/Documents-Guide.md",
                "ids": text_ids,
                "top1": [int(t) for t in np.argmax(text_logits, axis=1)],
                "perplexity": round(perplexity(text_logits, text_ids), 4),
            },
        }
        with open(args.fixture, "w", encoding="utf-8") as handle:
            json.dump(fixture, handle, ensure_ascii=False, separators=(",", ":"))
            handle.write("\n")
        print("wrote", args.fixture)


if __name__ == "__main__":
    main()
