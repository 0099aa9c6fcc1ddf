#!/usr/bin/env bash
# Runs the backup benchmarks beside OpenSSL's own AES-256-GCM figure on the same machine, in the same run.
#   cmake -S . -B build-bench -G Ninja -DTESSARIL_BUILD_BENCH=ON && ninja -C build-bench tessaril_backup_bench
#   bench/backup/run.sh build-bench/bench/backup/tessaril_backup_bench [--benchmark_filter=...]
set -euo pipefail
binary=${1:?path to tessaril_backup_bench}
shift || true
echo "== openssl speed -evp aes-256-gcm (16 KiB blocks, one thread)"
openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 2>/dev/null | tail -1
echo "== openssl speed -evp sha256 (16 KiB blocks, one thread): the ceiling of one whole-file digest"
openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null | tail -1
"$binary" "$@"
