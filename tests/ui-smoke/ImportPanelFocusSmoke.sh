#!/usr/bin/env bash
# The real app under Xvfb, keyboard only: Ctrl+O opens the import panel, Escape closes it, and the main window
# has the keyboard again: it holds the X input focus, Tab moves within it and Ctrl+O opens the panel a second
# time. No window manager runs here, so nothing but the app hands the focus back. Screenshots of the steps go
# to test-artifacts/ui-smoke/. Run inside xvfb-run (see CMakeLists.txt).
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
xdotool windowmove --sync "$wid" 0 0 || true
xdotool windowfocus --sync "$wid" || fail "the main window does not take the focus"

# Waits (at most 10 s) until the X input focus is on a window whose name matches.
focus_on() {
  for _ in $(seq 1 50); do
    xdotool getwindowfocus getwindowname 2>/dev/null | grep -q -- "$1" && return 0
    sleep 0.2
  done
  return 1
}

# The vault is opened after the window maps; the panel opens only with it.
opened=0
for _ in $(seq 1 10); do
  xdotool key --clearmodifiers ctrl+o
  if focus_on 'to Tessaril$'; then opened=1; break; fi
done
[ "$opened" = 1 ] || fail "Ctrl+O showed no import panel"
import -window root "$artifacts/import-panel.png"
xdotool key Escape
focus_on '^Tessaril$' || fail "after Escape the focus is on '$(xdotool getwindowfocus getwindowname 2>&1)', not the main window"
xdotool key Tab
xdotool key Tab
sleep 0.5
import -window root "$artifacts/import-panel-closed-tab.png"
xdotool key --clearmodifiers ctrl+o
focus_on 'to Tessaril$' || fail "Ctrl+O after the panel closed showed no panel"
xdotool key Escape
focus_on '^Tessaril$' || fail "the second Escape left the main window without the focus"
echo "smoke: the import panel gives the keyboard back to the main window"
