#!/usr/bin/env bash
# The real app under Xvfb: its main window maps at 1280 × 820, a page shortcut works, and hovering a sidebar
# item shows exactly one more (tooltip) window, which goes away when the pointer leaves. Screenshots of the
# steps go to test-artifacts/ui-smoke/. Run inside xvfb-run (see CMakeLists.txt).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/StartApp.sh" "$@"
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
