#!/usr/bin/env bash
# The one-token 4-bit products on Qwen3-1.7B's decode shapes, ours and ggml's side by side: the two
# benches alternate, `rounds` times, each on the same threads (pinned to `cpus` when given), with the
# load before each pass. Build with -DTESSARIL_BUILD_BENCH=ON, and for ggml's side with
# -DTESSARIL_GGML_SOURCE=<ggml source folder> (see CMakeLists.txt); without it only ours runs.
#   bench/runtime/run_matvec_bench.sh [build-dir] [threads] [cpus] [rounds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../../build}
threads=${2:-8}
cpus=${3:-}
rounds=${4:-3}
ours="$build/bench/runtime/tessaril_runtime_matvec_bench"
ggml="$build/bench/runtime/tessaril_runtime_ggml_matvec_bench"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
for round in $(seq "$rounds"); do
  echo "== round $round, load: $(uptime)"
  TESSARIL_RUNTIME_THREADS=$threads "${pin[@]}" "$ours" 9
  if [ -x "$ggml" ]; then
    # ggml reports each tensor it lays out anew on stderr.
    "${pin[@]}" "$ggml" "$threads" 9 2>/dev/null
  fi
done
