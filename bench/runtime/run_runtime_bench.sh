#!/usr/bin/env bash
# Runs the runtime benchmark and the PyTorch baseline on the same shapes with the same number of
# threads. Build first with -DTESSARIL_BUILD_BENCH=ON.
#   bench/runtime/run_runtime_bench.sh [build-dir] [work-dir] [threads]
# Decode is held against the triad bandwidth in rounds inside the bench. For the ratios to PyTorch
# both sides build their models once, in one process each, and their passes alternate, one of each a
# round (PREFILL_ROUNDS, default 5; E5_ROUNDS, default 3) after one warm-up pass each: each round's
# ratio comes from two runs taken side by side, and the median of the rounds' ratios is the figure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../../build}
work=${2:-${TMPDIR:-/tmp}/tessaril-runtime-bench}
threads=${3:-$(nproc)}
prefill_rounds=${PREFILL_ROUNDS:-5}
e5_rounds=${E5_ROUNDS:-3}
bench="$build/bench/runtime/tessaril_runtime_bench"
mkdir -p "$work"
echo "load: $(uptime)"
# Decode rounds and the query latency; this run also writes the model folders the servers read.
TESSARIL_RUNTIME_THREADS=$threads "$bench" "$work" decode,query

fifos=$(mktemp -d)
trap 'rm -rf "$fifos"' EXIT
mkfifo "$fifos/ours.in" "$fifos/ours.out" "$fifos/torch.in" "$fifos/torch.out"
TESSARIL_RUNTIME_THREADS=$threads "$bench" "$work" serve <"$fifos/ours.in" >"$fifos/ours.out" &
ours_pid=$!
OMP_NUM_THREADS=$threads /usr/bin/python3 "$here/torch_baseline.py" "$threads" --serve <"$fifos/torch.in" >"$fifos/torch.out" &
torch_pid=$!
# Each server opens its input, then its output; open them in the same order.
exec {ours_in}>"$fifos/ours.in" {ours_out}<"$fifos/ours.out" {torch_in}>"$fifos/torch.in" {torch_out}<"$fifos/torch.out"

# Prints a server's lines up to its "ready".
await_ready() {
  local line
  while IFS= read -r -u "$1" line; do
    [ "$line" = ready ] && return 0
    echo "$line"
  done
  echo "a server ended before it was ready" >&2
  exit 1
}
# ask <in> <out> <command>: one timed pass; sets `rate` (tokens/s) from the answer.
ask() {
  local name seconds
  echo "$3" >&"$1"
  if ! read -r -u "$2" name seconds rate || [ "$name" != "${3%% *}" ]; then
    echo "no answer to '$3' (got '${name:-}')" >&2
    exit 1
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

await_ready "$ours_out"
await_ready "$torch_out"
# rounds <command> <label> <count>: one pass on each side not counted (the first pass in a process
# meets fresh allocations), then our pass and PyTorch's, `count` times; sets `ratios`.
rounds() {
  local r ours
  ask "$ours_in" "$ours_out" "warm $1"
  ours=$rate
  ask "$torch_in" "$torch_out" "warm $1"
  echo "  $2 warm-up, not counted: ours $ours tokens/s, PyTorch $rate tokens/s"
  ratios=""
  for ((r = 1; r <= $3; r++)); do
    ask "$ours_in" "$ours_out" "$1"
    ours=$rate
    ask "$torch_in" "$torch_out" "$1"
    local x; x=$(ratio "$ours" "$rate")
    echo "  $2 round $r: ours $ours tokens/s, PyTorch $rate tokens/s, $x x"
    ratios+="$x"$'\n'
  done
}
rounds prefill prefill "$prefill_rounds"
prefill_ratios=$ratios
rounds e5 "e5 batch" "$e5_rounds"
e5_ratios=$ratios
echo quit >&"$ours_in"
echo quit >&"$torch_in"
exec {ours_in}>&- {torch_in}>&-
cat <&"$ours_out"
cat <&"$torch_out"
wait "$ours_pid" "$torch_pid"
echo "prefill: $(printf '%s' "$prefill_ratios" | { grep -v n/a || true; } | median) x PyTorch (median of $prefill_rounds rounds' ratios)"
echo "e5 batch: $(printf '%s' "$e5_ratios" | { grep -v n/a || true; } | median) x PyTorch (median of $e5_rounds rounds' ratios)"
echo "load: $(uptime)"
