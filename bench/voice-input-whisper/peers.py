#!/usr/bin/python3
"""Our recogniser beside faster-whisper and whisper.cpp on the same clips, threads and beam.

  peers.py BENCH MODEL CT2_MODEL GGML_MODEL OUT_DIR [COUNT]

BENCH is the built whisper_voice_bench, MODEL our model folder (the hub's whisper-small), CT2_MODEL the
same model converted by CTranslate2's ct2-transformers-converter (--quantization int8), GGML_MODEL the same
model converted by whisper.cpp's models/convert-h5-to-ggml.py. Speaks the first COUNT (default 25) English
and Chinese sentences of tests/fixtures/whisper/accuracy-sentences.json as trimmed_encoder_accuracy.py does,
then reads each clip with each engine at WHISPER_BENCH_THREADS (default 4) threads, beam 5, whole 30 s
window, no voice-activity filter, the language given; per clip the median of three readings after one
warm-up. Prints per engine and language the error rate (WER for English, CER for Chinese, texts in
Simplified characters) and the median and mean seconds per clip, as JSON. PEERS_ONLY runs only the
engines whose name holds it ("ours", "faster-whisper", "whisper.cpp"), PEERS_LANGUAGES (comma-separated:
"en", "zh") only those languages; WHISPER_BENCH_BITS goes on to our bench.

Needs faster-whisper and pywhispercpp (PyPI) in the Python that runs it.
"""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools"))
from trimmed_encoder_accuracy import LOCALES, spoken_clips  # noqa: E402
from whisper_reference import error_rate  # noqa: E402

THREADS = int(os.environ.get("WHISPER_BENCH_THREADS", "4").split(",")[0])
# Our weights, ENCODER,DECODER[,HEAD] bits as whisper_voice_bench takes them (unset: the recogniser's
# own, 8-bit decoder layers).
BITS = os.environ.get("WHISPER_BENCH_BITS", "32,8,32")
OURS = "ours (%s, beam 5)" % {"32,32,32": "float", "32,8,32": "8-bit decoder layers"}.get(BITS, "bits " + BITS)


def median_of_three(read):
    read()
    times, text = [], ""
    for _ in range(3):
        start = time.perf_counter()
        text = read()
        times.append(time.perf_counter() - start)
    return statistics.median(times), text


def ours(bench, model, language, paths):
    env = dict(os.environ, WHISPER_BENCH_THREADS=str(THREADS))
    lines = subprocess.run([bench, "offline", model, LOCALES[language]] + paths, capture_output=True, text=True,
                           check=True, env=env).stdout.splitlines()
    return [(json.loads(line)["seconds"], json.loads(line)["text"]) for line in lines]


def faster_whisper(ct2_model, language, paths):
    from faster_whisper import WhisperModel
    model = WhisperModel(ct2_model, device="cpu", compute_type="int8", cpu_threads=THREADS, num_workers=1)

    def reader(path):
        def read():
            segments, _ = model.transcribe(path, language=language, beam_size=5, vad_filter=False,
                                           condition_on_previous_text=False)
            return "".join(segment.text for segment in segments).strip()
        return read
    return [median_of_three(reader(path)) for path in paths]


def whisper_cpp(ggml_model, language, paths):
    from pywhispercpp.model import Model
    model = Model(ggml_model, params_sampling_strategy=1, beam_search={"beam_size": 5, "patience": -1.0},
                  n_threads=THREADS, language=language, print_progress=False, print_realtime=False,
                  redirect_whispercpp_logs_to=None)

    def reader(path):
        def read():
            return "".join(segment.text for segment in model.transcribe(path)).strip()
        return read
    return [median_of_three(reader(path)) for path in paths]


def simplified(bench, texts):
    out = subprocess.run([bench, "simplify"], input="\n".join(t.replace("\n", " ") for t in texts) + "\n",
                         capture_output=True, text=True, check=True).stdout.splitlines()
    return out + [""] * (len(texts) - len(out))


def main():
    if len(sys.argv) < 6:
        raise SystemExit(__doc__)
    bench, model, ct2_model, ggml_model, out_dir = sys.argv[1:6]
    count = int(sys.argv[6]) if len(sys.argv) > 6 else 25
    with open(os.path.join(HERE, "..", "..", "tests", "fixtures", "whisper", "accuracy-sentences.json"), encoding="utf-8") as f:
        sentences = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    engines = {
        OURS: lambda language, paths: ours(bench, model, language, paths),
        "faster-whisper (int8, beam 5)": lambda language, paths: faster_whisper(ct2_model, language, paths),
        "whisper.cpp (f16, beam 5)": lambda language, paths: whisper_cpp(ggml_model, language, paths),
    }
    only = os.environ.get("PEERS_ONLY")
    report = {"threads": THREADS}
    languages = os.environ.get("PEERS_LANGUAGES", ",".join(sentences)).split(",")
    for language, texts in sentences.items():
        if language not in languages:
            continue
        texts = texts[:count]
        paths = spoken_clips(language, texts, out_dir)
        for name, run in engines.items():
            if only and only not in name:
                continue
            readings = run(language, paths)
            heard = simplified(bench, [text for _, text in readings]) if language == "zh" else [t for _, t in readings]
            seconds = [s for s, _ in readings]
            report.setdefault(name, {})[language] = {
                "error rate": round(error_rate(list(zip(texts, heard)), language), 2),
                "median s": round(statistics.median(seconds), 3),
                "mean s": round(statistics.mean(seconds), 3),
                "texts": heard,
            }
            print(name, language, report[name][language]["error rate"], report[name][language]["median s"], file=sys.stderr)
    print(json.dumps(report, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
