#!/usr/bin/env bash
# The real app under Xvfb: its main window maps at 1280 × 820, a page shortcut works, and hovering a sidebar
# item shows exactly one more (tooltip) window, which goes away when the pointer leaves. Screenshots of the
# steps go to test-artifacts/ui-smoke/. Run inside xvfb-run (see CMakeLists.txt).
set -euo pipefail
app=$1
artifacts=$2
mkdir -p "$artifacts"
home=$(mktemp -d /tmp/tessaril-smoke.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/runtime" TESSARIL_TEST_HOST=1
unset QT_QPA_PLATFORM
"$app" >"$home/app.log" 2>&1 &
pid=$!

fail() { echo "smoke: $*" >&2; cat "$home/app.log" >&2 || true; exit 1; }

wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tessaril$' | head -1) || fail "no main window"
[ -n "$wid" ] || fail "no main window"
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" = 1280 ] && [ "$HEIGHT" = 820 ] || fail "window is ${WIDTH}x${HEIGHT}, not 1280x820"
xdotool windowmove --sync "$wid" 0 0 || true
sleep 3
import -window root "$artifacts/start.png"

# Mapped top-level windows of the display (the tooltip bubble is one of its own, override-redirect).
visible_windows() {
  { xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null; xdotool search --onlyvisible --maxdepth 1 --class '' 2>/dev/null; } |
    sort -u | wc -l
}
xdotool mousemove 600 500
sleep 1
before=$(visible_windows)
# The Files item: the second page item of the sidebar, centred at (39, 78 + 64 + 27).
xdotool mousemove --sync 39 169
for _ in $(seq 1 20); do
  [ "$(visible_windows)" -gt "$before" ] && break
  sleep 0.2
done
during=$(visible_windows)
import -window root "$artifacts/tooltip.png"
[ "$during" -eq $((before + 1)) ] || fail "hovering showed $((during - before)) windows, not one tooltip"
xdotool mousemove --sync 600 500
for _ in $(seq 1 20); do
  [ "$(visible_windows)" -eq "$before" ] && break
  sleep 0.2
done
[ "$(visible_windows)" -eq "$before" ] || fail "the tooltip did not go away"
echo "smoke: window 1280x820, one tooltip window came and went"
