#!/work/venv/bin/python
"""What 8-bit inputs to the one-token 4-bit products do on real weights, against the publishers' code.

Runs in the reference venv (transformers, torch):

  qwen3_row_inputs.py PROBE [--tokens N]

PROBE is the tessaril_qwen3_probe binary. On the 4-bit Qwen3 folder made by qwen3_real_model.py from
the pinned SmolLM2-135M-Instruct weights, the first N tokens (512) of the app's English and Chinese
documents guides are run one token at a time (the decode path) by the runtime with its row products'
inputs exact (TESSARIL_RUNTIME_ACTIVATIONS=exact), on two planes (int15) and at 8 bits (int8), and held
against transformers' Qwen3ForCausalLM in float32 on the same weights dequantised: top-1 agreement at every position and
perplexity on the text.

The stand-in's hidden size (576) is not a multiple of 128, so in the runtime only its down projections
take the integer row products. The same 8-bit rounding on the input of every linear layer (as a model of
Qwen3-1.7B's sizes meets it) is measured in transformers too: each layer's input rounded per group of 64
to s * round(x / s), s = max|x| / 127, for the weights' levels, while the groups' biases meet the exact
input sums (as the integer products do).
"""
import argparse
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qwen3_real_model  # noqa: E402
import qwen3_real_reference as reference  # noqa: E402

GROUP = 64


def top1_agreement(ours, theirs):
    return float(np.mean(np.argmax(ours, axis=1) == np.argmax(theirs, axis=1)))


def rounded_inputs(model, quant_folder, group=GROUP, levels=127):
    """Replaces every quantised linear layer's product by the rounded-input one described above, the
    input rounded per `group` values to `levels` steps either side of zero."""
    import torch

    tensors = qwen3_real_model.read_safetensors(os.path.join(quant_folder, "model.safetensors"))
    modules = dict(model.named_modules())
    replaced = 0
    for name, (dtype, array) in tensors.items():
        if dtype != "U32" or not name.endswith(".weight"):
            continue
        prefix = name[: -len(".weight")]
        module = modules.get(prefix)
        if module is None or not isinstance(module, torch.nn.Linear):
            continue
        words = array.astype(np.uint32)
        codes = ((words[..., None] >> (np.arange(8, dtype=np.uint32) * 4)) & np.uint32(15)).reshape(words.shape[0], -1)
        scales = qwen3_real_model.bf16_to_f32(tensors[prefix + ".scales"][1])
        biases = qwen3_real_model.bf16_to_f32(tensors[prefix + ".biases"][1])
        rows, cols = codes.shape
        scaled = (codes.reshape(rows, -1, GROUP).astype(np.float32) * scales[..., None]).reshape(rows, cols)
        scaled = torch.from_numpy(np.ascontiguousarray(scaled))
        group_biases = torch.from_numpy(np.ascontiguousarray(biases))

        def forward(x, scaled=scaled, group_biases=group_biases, cols=cols, group=group, levels=levels):
            shape = x.shape
            flat = x.reshape(-1, cols // group, group)
            top = flat.abs().amax(dim=-1, keepdim=True)
            top = torch.where(top >= 1e-20, top, torch.zeros_like(top))
            step = top / float(levels)
            safe = torch.where(step > 0, step, torch.ones_like(step))
            rounded = torch.clamp(torch.round(flat / safe), -levels, levels) * step
            sums = x.reshape(-1, cols // GROUP, GROUP).sum(dim=-1)
            out = rounded.reshape(-1, cols) @ scaled.T + sums @ group_biases.T
            return out.reshape(*shape[:-1], -1)

        module.forward = forward
        replaced += 1
    return replaced


def perplexity(logits, ids):
    return reference.perplexity(logits, ids)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("probe")
    parser.add_argument("--tokens", type=int, default=512)
    args = parser.parse_args()
    import tokenizers
    import torch

    torch.set_num_threads(int(os.environ.get("REFERENCE_THREADS", "4")))
    folders = qwen3_real_model.build(qwen3_real_model.source_folder())
    float_folder, quant_folder = folders["float"], folders["4bit"]
    fast = tokenizers.Tokenizer.from_file(os.path.join(float_folder, "tokenizer.json"))
    texts = []
    for language, path in reference.PERPLEXITY_TEXTS:
        with open(path, encoding="utf-8") as handle:
            texts.append((language, fast.encode(handle.read(), add_special_tokens=False).ids[: args.tokens]))
    runs = [ids for _, ids in texts]

    ours = {}
    for setting in ("exact", "int15", "int8"):
        env = dict(os.environ, TESSARIL_RUNTIME_ACTIVATIONS=setting)
        ours[setting] = reference.run_probe(args.probe, quant_folder, {"run": runs, "greedy": 0, "blockSize": 1}, env)["logits"]

    state = reference.dequantised_state(quant_folder)
    model = reference.torch_model(float_folder, "qwen3", state)
    theirs = [reference.torch_logits(model, ids) for ids in runs]
    # The same rounding on every layer's input: at 8 bits per 64 values (the runtime's), per 32 (as
    # ggml's q8_0 blocks), and the runtime's first two planes (steps of s / 128).
    simulated = []
    for group, levels, label in ((64, 127, "8 bits per 64"), (32, 127, "8 bits per 32"), (64, 127 * 128, "two planes per 64")):
        model = reference.torch_model(float_folder, "qwen3", state)
        replaced = rounded_inputs(model, quant_folder, group, levels)
        simulated.append(("transformers, %s on all %d layers" % (label, replaced), [reference.torch_logits(model, ids) for ids in runs]))

    print("4-bit folder, %d tokens a text, one token at a time; reference: transformers Qwen3 in float32 on the "
          "dequantised weights" % args.tokens)
    for index, (language, ids) in enumerate(texts):
        ref_ppl = perplexity(theirs[index], ids)
        print("%s guide (%d tokens): reference perplexity %.4f" % (language, len(ids), ref_ppl))
        rows = [("runtime, exact inputs", ours["exact"][index]), ("runtime, two planes (15 bits)", ours["int15"][index]),
                ("runtime, 8-bit inputs", ours["int8"][index])]
        rows += [(label, logits[index]) for label, logits in simulated]
        for label, logits in rows:
            ppl = perplexity(logits, ids)
            print("  %-50s top-1 agreement %.4f, perplexity %.4f (%+.3f %%), max abs logit error %.4g" %
                  (label, top1_agreement(logits, theirs[index]), ppl, 100.0 * (ppl / ref_ppl - 1.0),
                   float(np.abs(logits - theirs[index]).max())))
        print("  %-50s top-1 agreement %.4f" % ("runtime 8-bit vs runtime exact", top1_agreement(ours["int8"][index], ours["exact"][index])))


if __name__ == "__main__":
    main()
