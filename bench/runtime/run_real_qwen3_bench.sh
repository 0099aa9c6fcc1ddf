#!/usr/bin/env bash
# Decode and 1,024-token prefill throughput on the 4-bit Qwen3 stand-in made from real weights, at 8, 4
# and 2 threads, with the kernels the CPU picks and with the AVX2 ones. Build first with
# -DTESSARIL_BUILD_BENCH=ON; the model folder is made (or reused) by tests/tools/qwen3_real_model.py.
#   bench/runtime/run_real_qwen3_bench.sh [build-dir] [rounds]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../../build}
rounds=${2:-5}
/usr/bin/python3 "$here/../../tests/tools/qwen3_real_model.py" build >/dev/null
folder=$(/usr/bin/python3 "$here/../../tests/tools/qwen3_real_model.py" folder 4bit)
echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
echo "flags: $(grep -m1 '^flags' /proc/cpuinfo | tr ' ' '\n' | grep -E '^(avx|avx2|fma|f16c|avx512.*|amx.*)$' | tr '\n' ' ')"
echo "load: $(uptime)"
for kernels in default avx2; do
  for threads in 8 4 2; do
    echo "== threads $threads, kernels $kernels"
    if [ "$kernels" = default ]; then
      TESSARIL_RUNTIME_THREADS=$threads "$build/bench/runtime/tessaril_runtime_real_qwen3_bench" "$folder" "$rounds"
    else
      TESSARIL_RUNTIME_THREADS=$threads TESSARIL_RUNTIME_KERNELS=$kernels \
        "$build/bench/runtime/tessaril_runtime_real_qwen3_bench" "$folder" "$rounds"
    fi
  done
done
