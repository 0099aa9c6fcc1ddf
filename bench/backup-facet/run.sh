#!/usr/bin/env bash
# Runs the backup facet's benchmarks. The start-up bench needs a Secret Service: it runs inside a private
# dbus-run-session with an unlocked gnome-keyring in a throw-away home folder.
#   cmake -DTESSARIL_BUILD_BENCH=ON build && cmake --build build --target tessaril_backup_full_check_bench tessaril_backup_startup_bench
#   bench/backup-facet/run.sh build [full-check GiB, default 2] [start-up items, default 100000]
set -euo pipefail
build=${1:?build folder}
gib=${2:-2}
items=${3:-100000}
bench="$build/bench/backup-facet"

echo "== full check of a ${gib} GiB repository"
"$bench/tessaril_backup_full_check_bench" "$gib" 2

echo "== start-up with ${items} backed-up items"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
chmod 700 "$home"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS= \
  dbus-run-session -- sh -c '
    eval "$(printf pw | gnome-keyring-daemon --daemonize --unlock --components=secrets)"
    "$0" "$1" 10; status=$?
    kill "$GNOME_KEYRING_PID" 2>/dev/null
    exit $status' "$bench/tessaril_backup_startup_bench" "$items"
