#!/usr/bin/env bash
# Runs the sheet lists' benchmarks.
#   cmake -DTESSARIL_BUILD_BENCH=ON build && cmake --build build --target tessaril_sheet_lists_bench
#   bench/sheet-lists/run.sh build [tags, default 5000] [folders, default 5000] [expansion seconds, default 120]
set -euo pipefail
build=${1:?build folder}
bench="$build/bench/sheet-lists/tessaril_sheet_lists_bench"
echo "== the tag manager"
"$bench" tags "${2:-5000}"
echo "== the move destination picker"
"$bench" folders "${3:-5000}" "${4:-120}"
