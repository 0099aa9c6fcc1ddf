#!/usr/bin/python3
"""Qwen3 model folders made from the pinned SmolLM2-135M-Instruct weights, with numpy alone.

SmolLM2 is a Llama decoder: Qwen3's layers without the per-head RMSNorm of queries and keys. Giving it
a Qwen3 config with the same sizes and q_norm / k_norm weights of ones makes it a Qwen3 model in every
respect (transformers' Qwen3ForCausalLM and mlx-lm's qwen3 run it as it is), so the runtime's Qwen3
path meets real weights without a model family of its own. The norms of ones are not the identity (they
still scale each head to unit RMS), so its text is not quite SmolLM2's; every comparison is against the
same folder run by the publishers' code.

  qwen3_real_model.py build [SOURCE-FOLDER]   write (or keep) <source>/derived/qwen3-float and qwen3-4bit
  qwen3_real_model.py folder KIND             print the folder of KIND (float or 4bit)

qwen3-float holds the source's bfloat16 tensors unchanged; qwen3-4bit is MLX affine 4-bit with groups
of 64 (the app's model's format), computed as mlx.core.quantize computes it on the CPU, so its tensors are
byte for byte those mlx-lm's convert writes (tests/tools/qwen3_real_reference.py checks that). A stamp
in each folder names the converter's digest and the source's, so a re-run with nothing changed is quick.
"""
import hashlib
import json
import os
import shutil
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PIN_NAME = "smollm2-135m-instruct"
GROUP_SIZE = 64
BITS = 4
TOKENIZER_FILES = ["tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "generation_config.json"]
MAX_HEADER = 100 << 20


def source_folder():
    sys.path.insert(0, HERE)
    import real_models  # noqa: E402  (the one place that knows the cache layout)

    return real_models.model_folder(real_models.load_pins()[PIN_NAME])


def derived_folder(source, kind):
    return os.path.join(source, "derived", "qwen3-" + kind)


# safetensors: an 8-byte little-endian header length, a JSON header, then the tensors' bytes.
def read_safetensors(path):
    with open(path, "rb") as handle:
        (length,) = struct.unpack("<Q", handle.read(8))
        if length > MAX_HEADER:
            raise SystemExit("%s: header too large" % path)
        header = json.loads(handle.read(length))
        blob = handle.read()
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        dtype = {"BF16": "<u2", "F32": "<f4", "F16": "<f2", "U32": "<u4"}[entry["dtype"]]
        array = np.frombuffer(blob[begin:end], dtype=dtype).reshape(entry["shape"])
        tensors[name] = (entry["dtype"], array)
    return tensors


def write_safetensors(path, tensors, metadata):
    header, offset = {"__metadata__": metadata}, 0
    names = sorted(tensors)
    for name in names:
        dtype, array = tensors[name]
        size = array.nbytes
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    partial = path + ".part"
    with open(partial, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name in names:
            out.write(np.ascontiguousarray(tensors[name][1]).tobytes())
    os.replace(partial, path)


def bf16_to_f32(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def f32_to_bf16(values):
    # Round to nearest, ties to even, as a float32 -> bfloat16 cast does (no NaNs arise here).
    bits = values.astype(np.float32).view(np.uint32)
    return ((bits + np.uint32(0x7FFF) + ((bits >> 16) & np.uint32(1))) >> 16).astype(np.uint16)


def quantize(weight_bits):
    """MLX affine quantisation of a bfloat16 matrix: packed words, bfloat16 scales and biases.

    Per group of 64: the scale spans min..max in 15 steps, its sign chosen so the edge of larger
    magnitude maps exactly onto a level, and the bias is that edge (0 when it rounds to level 0), all in
    float32; values are rounded half to even and clamped to 0..15, eight to a word, lowest bits first.
    """
    w = bf16_to_f32(weight_bits)
    rows, columns = w.shape
    groups = w.reshape(rows, columns // GROUP_SIZE, GROUP_SIZE)
    n_bins = np.float32((1 << BITS) - 1)
    w_max = groups.max(axis=2)
    w_min = groups.min(axis=2)
    side = np.abs(w_min) > np.abs(w_max)
    scale = np.maximum((w_max - w_min) / n_bins, np.float32(1e-7)).astype(np.float32)
    scale = np.where(side, scale, -scale).astype(np.float32)
    edge = np.where(side, w_min, w_max).astype(np.float32)
    q0 = np.rint(edge / scale).astype(np.float32)
    at_zero = q0 == 0
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(at_zero, scale, edge / q0).astype(np.float32)
    bias = np.where(at_zero, np.float32(0), edge).astype(np.float32)
    levels = np.rint((groups - bias[..., None]) / scale[..., None])
    levels = np.clip(levels, 0, n_bins).astype(np.uint32).reshape(rows, columns // 8, 8)
    shifts = (np.arange(8, dtype=np.uint32) * BITS)[None, None, :]
    words = np.bitwise_or.reduce(levels << shifts, axis=2).astype(np.uint32)
    return words, f32_to_bf16(scale), f32_to_bf16(bias)


def qwen3_config(llama):
    heads = llama["num_attention_heads"]
    config = {
        "architectures": ["Qwen3ForCausalLM"],
        "model_type": "qwen3",
        "hidden_size": llama["hidden_size"],
        "intermediate_size": llama["intermediate_size"],
        "num_hidden_layers": llama["num_hidden_layers"],
        "num_attention_heads": heads,
        "num_key_value_heads": llama["num_key_value_heads"],
        "head_dim": llama.get("head_dim", llama["hidden_size"] // heads),
        "vocab_size": llama["vocab_size"],
        "max_position_embeddings": llama["max_position_embeddings"],
        "rms_norm_eps": llama["rms_norm_eps"],
        "rope_theta": llama["rope_theta"],
        "rope_scaling": None,
        "tie_word_embeddings": llama["tie_word_embeddings"],
        "attention_bias": False,
        "attention_dropout": 0.0,
        "hidden_act": llama["hidden_act"],
        "use_sliding_window": False,
        "sliding_window": None,
        "max_window_layers": llama["num_hidden_layers"],
        "bos_token_id": llama["bos_token_id"],
        "eos_token_id": llama["eos_token_id"],
        "torch_dtype": "bfloat16",
    }
    return config


def qwen3_tensors(source, config):
    tensors = read_safetensors(os.path.join(source, "model.safetensors"))
    ones = f32_to_bf16(np.ones(config["head_dim"], dtype=np.float32))
    for layer in range(config["num_hidden_layers"]):
        for norm in ("q_norm", "k_norm"):
            tensors["model.layers.%d.self_attn.%s.weight" % (layer, norm)] = ("BF16", ones)
    for name, (dtype, _) in tensors.items():
        if dtype != "BF16":
            raise SystemExit("qwen3_real_model: %s is %s, expected BF16" % (name, dtype))
    return tensors


def quantized_tensors(tensors):
    out = {}
    for name, (dtype, array) in tensors.items():
        # The modules mlx-lm quantises: every Linear and Embedding whose rows split into whole groups.
        if name.endswith(".weight") and array.ndim == 2 and array.shape[1] % GROUP_SIZE == 0:
            prefix = name[: -len(".weight")]
            words, scales, biases = quantize(array)
            out[name] = ("U32", words)
            out[prefix + ".scales"] = ("BF16", scales)
            out[prefix + ".biases"] = ("BF16", biases)
        else:
            out[name] = (dtype, array)
    return out


def stamp_of(source):
    digest = hashlib.sha256()
    with open(os.path.abspath(__file__), "rb") as handle:
        digest.update(handle.read())
    for name in ["config.json", "model.safetensors"] + TOKENIZER_FILES:
        stamp = os.path.join(source, name + ".verified")
        if os.path.exists(stamp):
            with open(stamp, "rb") as handle:
                digest.update(handle.read())
    return digest.hexdigest()


def write_folder(source, folder, config, tensors):
    partial = folder + ".part"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    write_safetensors(os.path.join(partial, "model.safetensors"), tensors, {"format": "mlx"})
    with open(os.path.join(partial, "config.json"), "w", encoding="utf-8") as handle:
        json.dump(config, handle, indent=2)
    for name in TOKENIZER_FILES:
        if os.path.exists(os.path.join(source, name)):
            shutil.copyfile(os.path.join(source, name), os.path.join(partial, name))
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(partial, folder)


def build(source):
    stamp = stamp_of(source)
    folders = {kind: derived_folder(source, kind) for kind in ("float", "4bit")}
    if all(read_text(os.path.join(f, ".stamp")) == stamp for f in folders.values()):
        return folders
    with open(os.path.join(source, "config.json"), encoding="utf-8") as handle:
        config = qwen3_config(json.load(handle))
    tensors = qwen3_tensors(source, config)
    write_folder(source, folders["float"], config, tensors)
    quantized = dict(config)
    quantized["quantization"] = {"group_size": GROUP_SIZE, "bits": BITS, "mode": "affine"}
    quantized["quantization_config"] = dict(quantized["quantization"])
    write_folder(source, folders["4bit"], quantized, quantized_tensors(tensors))
    for folder in folders.values():
        with open(os.path.join(folder, ".stamp"), "w", encoding="utf-8") as handle:
            handle.write(stamp)
    return folders


def read_text(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def main(argv):
    if len(argv) < 2 or argv[1] not in ("build", "folder"):
        raise SystemExit(__doc__)
    if argv[1] == "folder":
        if len(argv) != 3 or argv[2] not in ("float", "4bit"):
            raise SystemExit(__doc__)
        print(derived_folder(source_folder(), argv[2]))
        return
    source = argv[2] if len(argv) > 2 else source_folder()
    if not os.path.exists(os.path.join(source, "model.safetensors")):
        raise SystemExit("qwen3_real_model: %s has no model.safetensors: run real_models.py fetch %s" % (source, PIN_NAME))
    for kind, folder in build(source).items():
        print(kind, folder)


if __name__ == "__main__":
    main(sys.argv)
