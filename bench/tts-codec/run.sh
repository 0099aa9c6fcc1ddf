#!/usr/bin/env bash
# Runs the decoder benchmark, then times the float32 PyTorch reference (one pass over the same 10
# frames, no stream) on the same model file with 2 and 8 threads.
#   bench/tts-codec/run.sh [build-folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="${1:-$root/build}"
export TESSARIL_BENCH_MODEL_DIR="${TESSARIL_BENCH_MODEL_DIR:-/tmp/tessaril-sd-bench}"
echo "machine load before: $(uptime)"
"$build/bench/tts-codec/tts_codec_bench" --benchmark_counters_tabular=true
dir="$TESSARIL_BENCH_MODEL_DIR"
for threads in 2 8; do
  seconds=$(/usr/bin/python3 "$root/tests/tools/codec_decoder_reference.py" "$dir/model.safetensors" "$dir/dims.json" \
    "$dir/codes10.i32" "$dir/reference10.f32" --float32 --threads "$threads" --time 3)
  echo "pytorch reference float32, $threads threads: ${seconds} s per 10 frames (rtf $(echo "$seconds / 0.8" | bc -l | cut -c1-5))"
done
echo "machine load after: $(uptime)"
