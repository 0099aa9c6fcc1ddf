#!/usr/bin/env bash
# Runs the share views' benchmarks.
#   cmake -DTESSARIL_BUILD_BENCH=ON build && cmake --build build --target tessaril_share_views_bench
#   bench/share-views/run.sh build [package nodes, default 10000] [picker items, default 100000] [preview MiB, default 2048] [preview files, default 5000] [history events, default 1000]
set -euo pipefail
build=${1:?build folder}
bench="$build/bench/share-views/tessaril_share_views_bench"
echo "== the drawer and the root picker"
"$bench" lists "${2:-10000}" "${3:-100000}"
echo "== the drawer's access history over ticks and scrolling"
"$bench" history "${6:-1000}"
echo "== the create dialog's preview"
"$bench" preview "${4:-2048}" "${5:-5000}"
