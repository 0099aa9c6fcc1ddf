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
TESSARIL_RUNTIME_THREADS=$threads "$build/bench/runtime/tessaril_runtime_bench" "$work"
OMP_NUM_THREADS=$threads /usr/bin/python3 "$here/torch_baseline.py" "$threads"
