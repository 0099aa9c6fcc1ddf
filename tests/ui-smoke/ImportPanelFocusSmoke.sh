#!/usr/bin/env bash
# The real app under Xvfb, keyboard only: Ctrl+O opens the import panel, Escape closes it, and the main window
# has the keyboard again: it holds the X input focus, Tab moves within it and Ctrl+O opens the panel a second
# time. No window manager runs here, so nothing but the app hands the focus back. Screenshots of the steps go
# to test-artifacts/ui-smoke/. Run inside xvfb-run (see CMakeLists.txt).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/StartApp.sh" "$@"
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
