#!/usr/bin/env bash
# Runs the runtime benchmark and the PyTorch baseline on the same shapes, one after the other, with
# the same number of threads. Build first with -DTESSARIL_BUILD_BENCH=ON.
#   bench/runtime/run_runtime_bench.sh [build-dir] [work-dir] [threads]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../../build}
work=${2:-${TMPDIR:-/tmp}/tessaril-runtime-bench}
threads=${3:-$(nproc)}
mkdir -p "$work"
echo "load: $(uptime)"
ours=$(TESSARIL_RUNTIME_THREADS=$threads "$build/bench/runtime/tessaril_runtime_bench" "$work")
echo "$ours"
torch=$(OMP_NUM_THREADS=$threads /usr/bin/python3 "$here/torch_baseline.py" "$threads")
echo "$torch"
# The ratios to PyTorch in this run (tokens/s over tokens/s).
rate() { grep "^$1" | grep -o '[0-9.]* tokens/s' | head -1 | cut -d' ' -f1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
echo "prefill: $(ratio "$(echo "$ours" | rate 'prefill 1024')" "$(echo "$torch" | rate 'torch prefill')") x PyTorch"
echo "e5 batch: $(ratio "$(echo "$ours" | rate 'e5 16x512')" "$(echo "$torch" | rate 'torch e5')") x PyTorch"
echo "load: $(uptime)"
