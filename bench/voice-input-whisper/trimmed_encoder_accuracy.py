#!/usr/bin/python3
"""Our transcripts over the whole 30 s window against those with the encoder run only over the audio.

  trimmed_encoder_accuracy.py MODEL BENCH OUT_DIR [COUNT]

Speaks the first COUNT (default all) English and Chinese sentences of
tests/fixtures/whisper/accuracy-sentences.json with espeak-ng (en-us, cmn-latn-pinyin, -s 150) into
16 kHz WAVs in OUT_DIR (ffmpeg resamples and adds a quarter second of silence on each side), runs
BENCH (the built whisper_voice_bench) transcribe on them and prints, per language, the error rates of the
greedy and final (beam 5) readings over the whole window and over the trimmed one, and how many trimmed
transcripts are identical to the whole window's. WHISPER_BENCH_MARGIN is passed on to the bench.
Needs only Debian's Python, espeak-ng and ffmpeg.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
from whisper_reference import error_rate  # noqa: E402

VOICES = {"en": "en-us", "zh": "cmn-latn-pinyin"}
LOCALES = {"en": "en-US", "zh": "zh-CN"}


def speak(voice, text, path):
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", raw, "-af", "adelay=250|250,apad=pad_dur=0.25", "-ar", "16000",
                    "-ac", "1", "-sample_fmt", "s16", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact", path],
                   check=True)
    os.remove(raw)


def spoken_clips(language, texts, out_dir):
    """The clips of TEXTS in OUT_DIR, spoken where they are not there yet."""
    paths = []
    for i, text in enumerate(texts):
        path = os.path.join(out_dir, "%s-%02d.wav" % (language, i))
        if not os.path.exists(path):
            speak(VOICES[language], text, path)
        paths.append(path)
    return paths


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    model, bench, out_dir = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else None
    with open(os.path.join(HERE, "..", "..", "tests", "fixtures", "whisper", "accuracy-sentences.json"), encoding="utf-8") as f:
        sentences = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    report = {}
    for language, texts in sentences.items():
        texts = texts[:count]
        paths = spoken_clips(language, texts, out_dir)
        ours = [json.loads(line) for line in
                subprocess.run([bench, "transcribe", model, LOCALES[language]] + paths, capture_output=True, text=True,
                               check=True).stdout.splitlines()]
        row = {"clips": len(texts)}
        for key in ("greedy", "final", "trimmedGreedy", "trimmedFinal"):
            row[key] = round(error_rate([(t, o[key]) for t, o in zip(texts, ours)], language), 2)
        row["identical greedy"] = sum(1 for o in ours if o["greedy"].strip() == o["trimmedGreedy"].strip())
        row["identical final"] = sum(1 for o in ours if o["final"].strip() == o["trimmedFinal"].strip())
        row["differing"] = [{"file": os.path.basename(o["file"]), "final": o["final"], "trimmedFinal": o["trimmedFinal"]}
                            for o in ours if o["final"].strip() != o["trimmedFinal"].strip()]
        report[language] = row
    print(json.dumps(report, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
