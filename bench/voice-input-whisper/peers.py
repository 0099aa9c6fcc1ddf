#!/usr/bin/python3
"""Our recogniser beside faster-whisper and whisper.cpp on the same clips, threads and decoding.

  peers.py BENCH MODEL CT2_MODEL GGML_MODEL OUT_DIR [COUNT]

BENCH is the built whisper_voice_bench, MODEL our model folder (the hub's whisper-small), CT2_MODEL the
same model converted by CTranslate2's ct2-transformers-converter (float32; faster-whisper quantises it to
int8 at load for its int8 rows), GGML_MODEL the same model converted by whisper.cpp's
models/convert-h5-to-ggml.py ("-" leaves whisper.cpp out). Speaks the first COUNT (default 25) English and
Chinese sentences of tests/fixtures/whisper/accuracy-sentences.json as trimmed_encoder_accuracy.py does,
then reads the clips at WHISPER_BENCH_THREADS (default 4) threads with every engine, the engines
interleaved clip by clip (so a change in the machine's load falls on all of them alike), each doing the
app's final decoding's work: the language given, no timestamps, the whole 30 s window, no temperature
fallback, no voice-activity filter; beam 5, and greedy for ours and faster-whisper. Per clip the median of
three readings, after one warm-up reading per engine. Prints per engine and language the error rate (WER
for English, CER for Chinese, texts in Simplified characters) and the median and mean seconds per clip, as
JSON. PEERS_ONLY runs only the engines whose name holds it, PEERS_LANGUAGES (comma-separated: "en", "zh")
only those languages; WHISPER_BENCH_BITS goes on to our bench.

Needs faster-whisper (and pywhispercpp for whisper.cpp) from PyPI in the Python that runs it.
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
# Our weights, ENCODER,DECODER[,HEAD] bits as whisper_voice_bench takes them (unset: the recogniser's own).
BITS = os.environ.get("WHISPER_BENCH_BITS", "")
WEIGHTS = {"": "the recogniser's weights", "32,32,32": "float", "32,8,32": "8-bit decoder layers",
           "8,8,32": "8-bit encoder and decoder layers"}.get(BITS, "bits " + BITS)


def median_of_three(read):
    times, text = [], ""
    for _ in range(3):
        start = time.perf_counter()
        text = read()
        times.append(time.perf_counter() - start)
    return statistics.median(times), text


class Ours:
    """Our bench's offline reading, one process per language, fed one clip at a time."""

    def __init__(self, bench, model, beam):
        self.bench, self.model, self.beam, self.processes = bench, model, beam, {}

    def read(self, language, path):
        if language not in self.processes:
            self.close()  # one language at a time: each process holds a model
            env = dict(os.environ, WHISPER_BENCH_THREADS=str(THREADS), WHISPER_BENCH_BEAM=str(self.beam))
            if not BITS:
                env.pop("WHISPER_BENCH_BITS", None)
            self.processes[language] = subprocess.Popen([self.bench, "offline", self.model, LOCALES[language], "-"], stdin=subprocess.PIPE,
                                                        stdout=subprocess.PIPE, text=True, env=env)
        process = self.processes[language]
        process.stdin.write(path + "\n")
        process.stdin.flush()
        answer = json.loads(process.stdout.readline())
        return answer["seconds"], answer["text"]

    def close(self):
        for process in self.processes.values():
            process.stdin.close()
            process.wait()
        self.processes = {}


class PythonPeer:
    """A peer read in this process: one warm-up reading the first time, then the median of three."""

    warm = False

    def read(self, language, path):
        if not self.warm:
            self.once(language, path)
            self.warm = True
        return median_of_three(lambda: self.once(language, path))

    def close(self):
        pass


class FasterWhisper(PythonPeer):
    models = {}  # one loaded model per compute type, shared by its beam and greedy readers

    def __init__(self, ct2_model, compute_type, beam):
        from faster_whisper import WhisperModel
        if compute_type not in FasterWhisper.models:
            FasterWhisper.models[compute_type] = WhisperModel(ct2_model, device="cpu", compute_type=compute_type, cpu_threads=THREADS,
                                                              num_workers=1)
        self.model = FasterWhisper.models[compute_type]
        self.beam = beam

    def once(self, language, path):
        segments, _ = self.model.transcribe(path, language=language, beam_size=self.beam, without_timestamps=True,
                                            temperature=0.0, vad_filter=False, condition_on_previous_text=False)
        return "".join(segment.text for segment in segments).strip()


class WhisperCpp(PythonPeer):
    def __init__(self, ggml_model, beam):
        from pywhispercpp.model import Model
        self.model = Model(ggml_model, params_sampling_strategy=1, beam_search={"beam_size": beam, "patience": -1.0},
                           n_threads=THREADS, no_timestamps=True, temperature_inc=0.0, print_progress=False,
                           print_realtime=False, redirect_whispercpp_logs_to=None)

    def once(self, language, path):
        return "".join(segment.text for segment in self.model.transcribe(path, language=language)).strip()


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
    makers = {
        "ours (%s, beam 5)" % WEIGHTS: lambda: Ours(bench, model, 5),
        "ours (%s, greedy)" % WEIGHTS: lambda: Ours(bench, model, 1),
        "faster-whisper (int8, beam 5)": lambda: FasterWhisper(ct2_model, "int8", 5),
        "faster-whisper (int8, greedy)": lambda: FasterWhisper(ct2_model, "int8", 1),
        "faster-whisper (float32, beam 5)": lambda: FasterWhisper(ct2_model, "float32", 5),
        "faster-whisper (float32, greedy)": lambda: FasterWhisper(ct2_model, "float32", 1),
    }
    if ggml_model != "-":
        makers["whisper.cpp (f16, beam 5)"] = lambda: WhisperCpp(ggml_model, 5)
    only = os.environ.get("PEERS_ONLY")
    engines = {name: make() for name, make in makers.items() if not only or only in name}
    report = {"threads": THREADS}
    languages = os.environ.get("PEERS_LANGUAGES", ",".join(sentences)).split(",")
    for language, texts in sentences.items():
        if language not in languages:
            continue
        texts = texts[:count]
        paths = spoken_clips(language, texts, out_dir)
        readings = {name: [] for name in engines}
        for path in paths:
            for name, engine in engines.items():
                readings[name].append(engine.read(language, path))
        for name in engines:
            heard = simplified(bench, [text for _, text in readings[name]]) if language == "zh" else [t for _, t in readings[name]]
            seconds = [s for s, _ in readings[name]]
            report.setdefault(name, {})[language] = {
                "error rate": round(error_rate(list(zip(texts, heard)), language), 2),
                "median s": round(statistics.median(seconds), 3),
                "mean s": round(statistics.mean(seconds), 3),
                "texts": heard,
            }
            print(name, language, report[name][language]["error rate"], report[name][language]["median s"], file=sys.stderr)
    for engine in engines.values():
        engine.close()
    print(json.dumps(report, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
