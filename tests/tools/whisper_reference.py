#!/usr/bin/python3
"""Reference figures of a Whisper model from the publisher's implementation (transformers).

  whisper_reference.py clips OUT_DIR               speak the clip list with espeak-ng into 16 kHz WAVs
  whisper_reference.py reference MODEL_DIR WAV...  print the references the real-model tests compare with
  whisper_reference.py transcripts MODEL_DIR LANG WAV...   print one greedy transcript per line
  whisper_reference.py accuracy MODEL_DIR BENCH OUT_DIR    speak tests/fixtures/whisper/accuracy-sentences.json,
                                                           transcribe it with transformers and with ours
                                                           (BENCH is the built whisper_voice_bench) and print
                                                           the character (zh) and word (en) error rates

Run it with a Python that has torch, transformers and scipy (the shared venv). A reference holds, per
clip: a strided sample of the log-mel features and of the encoder output, the greedy token ids and text
of WhisperForConditionalGeneration.generate, and the decoder's logits at its top ids along that path
(teacher forced). Token ids of a few texts check the tokenizer.
"""
import json
import os
import subprocess
import sys
import tempfile

CLIPS = [
    # The Mandarin voice that reads Chinese characters through their pinyin (the plain one reads it as English).
    ("en-notes", "en", "en-us", "Find the meeting notes from last Tuesday."),
    ("en-photos", "en", "en-us", "Show me the photos of the beach trip."),
    ("en-budget", "en", "en-us", "Open the budget spreadsheet for this year."),
    ("zh-weather", "zh", "cmn-latn-pinyin", "今天天气很好。"),
    ("zh-meeting", "zh", "cmn-latn-pinyin", "打开上周的会议记录。"),
    ("zh-search", "zh", "cmn-latn-pinyin", "搜索关于预算的文件。"),
    # A short query whisper-tiny hears the same through the microphone path (voice-queries.json).
    ("zh-love", "zh", "cmn-latn-pinyin", "我爱你。"),
]
TOKENIZER_TEXTS = [" Hello world", " 你好，世界", "naïve café", " The year 2024!", "<|en|> plain"]
FEATURE_STRIDE = 1009
ENCODER_STRIDE = 997
TOP_LOGITS = 8


def read_wav(path):
    import numpy as np
    from scipy.io import wavfile
    rate, data = wavfile.read(path)
    if rate != 16000 or data.ndim != 1 or data.dtype != np.int16:
        raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
    return data.astype(np.float32) / 32768.0


def speak(voice, text, out_path):
    import numpy as np
    from scipy.io import wavfile
    from scipy.signal import resample_poly
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
        rate, data = wavfile.read(raw)
    samples = data.astype(np.float64) / 32768.0
    samples = resample_poly(samples, 16000 // 50, rate // 50) if rate != 16000 else samples
    # A quarter second of silence on each side, as a person leaves around a query.
    pad = np.zeros(4000)
    samples = np.concatenate([pad, samples, pad])
    wavfile.write(out_path, 16000, np.clip(np.round(samples * 32767), -32768, 32767).astype(np.int16))


def load(model_dir):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor
    torch.set_grad_enabled(False)
    processor = WhisperProcessor.from_pretrained(model_dir)
    model = WhisperForConditionalGeneration.from_pretrained(model_dir, torch_dtype=torch.float32).eval()
    return processor, model


def greedy(processor, model, features, language):
    sequences = model.generate(features, language=language, task="transcribe", num_beams=1, do_sample=False)
    ids = sequences[0].tolist()
    tokenizer = processor.tokenizer
    prompt = [tokenizer.convert_tokens_to_ids(t) for t in
              ("<|startoftranscript|>", f"<|{language}|>", "<|transcribe|>", "<|notimestamps|>")]
    # Some releases return the prompt with the generated ids, others only the generated ones.
    if ids[:4] == prompt:
        ids = ids[4:]
    generated = [i for i in ids if i != tokenizer.eos_token_id]
    return prompt, generated, tokenizer.decode(generated, skip_special_tokens=True).strip()


def reference(model_dir, paths):
    import torch
    processor, model = load(model_dir)
    clips = []
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0]
        language = name.split("-")[0]
        audio = read_wav(path)
        features = processor.feature_extractor(audio, sampling_rate=16000, return_tensors="pt").input_features
        encoded = model.model.encoder(features).last_hidden_state
        prompt, generated, text = greedy(processor, model, features, language)
        path_ids = torch.tensor([prompt + generated])
        logits = model(encoder_outputs=(encoded,), decoder_input_ids=path_ids).logits[0]
        steps = []
        for position in range(len(prompt) - 1, path_ids.shape[1]):
            row = logits[position]
            top = torch.topk(row, TOP_LOGITS)
            steps.append({"ids": top.indices.tolist(), "logits": [round(v, 5) for v in top.values.tolist()]})
        flat_features = features[0].flatten()
        flat_encoded = encoded[0].flatten()
        clips.append({
            "clip": os.path.basename(path),
            "language": language,
            "features": [round(v, 6) for v in flat_features[::FEATURE_STRIDE].tolist()],
            "encoder": [round(v, 5) for v in flat_encoded[::ENCODER_STRIDE].tolist()],
            "prompt": prompt,
            "greedy": generated,
            "text": text,
            "steps": steps,
        })
    tokenizer = processor.tokenizer
    tokens = [{"text": t, "ids": tokenizer.encode(t, add_special_tokens=False)} for t in TOKENIZER_TEXTS]
    specials = {t: tokenizer.convert_tokens_to_ids(t) for t in
                ("<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|zh|>", "<|transcribe|>", "<|notimestamps|>",
                 "<|startofprev|>")}
    return {"featureStride": FEATURE_STRIDE, "encoderStride": ENCODER_STRIDE, "clips": clips, "tokenizer": tokens,
            "specialTokens": specials}


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[len(b)]


def units(text, language):
    import unicodedata
    kept = "".join(c if not unicodedata.category(c).startswith("P") else " " for c in text.lower())
    # Characters for Chinese (spaces dropped), words for English.
    return [c for c in kept if not c.isspace()] if language == "zh" else kept.split()


def error_rate(pairs, language):
    errors = sum(edit_distance(units(ref, language), units(hyp, language)) for ref, hyp in pairs)
    total = sum(len(units(ref, language)) for ref, _ in pairs)
    return 100.0 * errors / max(total, 1)


def accuracy(model_dir, bench, out_dir):
    sentences = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "whisper",
                                            "accuracy-sentences.json"), encoding="utf-8"))
    processor, model = load(model_dir)
    voices = {"en": "en-us", "zh": "cmn-latn-pinyin"}
    locales = {"en": "en-US", "zh": "zh-CN"}
    report = {}
    for language, texts in sentences.items():
        paths = []
        for i, text in enumerate(texts):
            path = os.path.join(out_dir, "%s-%02d.wav" % (language, i))
            if not os.path.exists(path):
                speak(voices[language], text, path)
            paths.append(path)
        reference = []
        for path in paths:
            features = processor.feature_extractor(read_wav(path), sampling_rate=16000, return_tensors="pt").input_features
            reference.append(greedy(processor, model, features, language)[2])
        if language == "zh":
            simplified = subprocess.run([bench, "simplify"], input="\n".join(reference) + "\n", capture_output=True, text=True,
                                        check=True).stdout.split("\n")
            reference = simplified[:len(reference)]
        ours = [json.loads(line) for line in
                subprocess.run([bench, "transcribe", model_dir, locales[language]] + paths, capture_output=True, text=True,
                               check=True).stdout.splitlines()]
        identical = sum(1 for r, o in zip(reference, ours) if r.strip() == o["greedy"].strip())
        report[language] = {
            "clips": len(texts),
            "reference greedy": round(error_rate(list(zip(texts, reference)), language), 2),
            "ours greedy": round(error_rate([(t, o["greedy"]) for t, o in zip(texts, ours)], language), 2),
            "ours final (beam 5)": round(error_rate([(t, o["final"]) for t, o in zip(texts, ours)], language), 2),
            "identical greedy transcripts": identical,
        }
    return report


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "clips":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, _, voice, text in CLIPS:
            speak(voice, text, os.path.join(sys.argv[2], name + ".wav"))
            print(name, text)
    elif len(sys.argv) >= 4 and sys.argv[1] == "reference":
        json.dump(reference(sys.argv[2], sys.argv[3:]), sys.stdout, ensure_ascii=False, indent=1)
        print()
    elif len(sys.argv) >= 5 and sys.argv[1] == "transcripts":
        processor, model = load(sys.argv[2])
        for path in sys.argv[4:]:
            features = processor.feature_extractor(read_wav(path), sampling_rate=16000, return_tensors="pt").input_features
            print(greedy(processor, model, features, sys.argv[3])[2])
    elif len(sys.argv) >= 5 and sys.argv[1] == "accuracy":
        os.makedirs(sys.argv[4], exist_ok=True)
        json.dump(accuracy(sys.argv[2], sys.argv[3], sys.argv[4]), sys.stdout, ensure_ascii=False, indent=1)
        print()
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
