# Sourced by the smoke scripts: starts the app given as $1 in a private home (XDG folders of its own), sends
# screenshots to $2, defines `fail`, and sets `wid` to the mapped main window. The home is removed and the app
# stopped on exit.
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
