#!/usr/bin/env bash
# Checks the test desktop: X, PulseAudio and D-Bus (and the window manager when asked for) answer inside
# it, the command's exit status comes back, and every process it started is gone afterwards, also when
# the command fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

# Inside: the three services answer.
"$here/with-desktop" bash -c '
  set -e
  xdpyinfo >/dev/null
  xrandr --query | grep -q " connected"
  pactl list short sinks | grep -q brevant_sink
  pactl list short sources | grep -q brevant_sink.monitor
  pactl list short sources | grep -q brevant_silence
  pactl list short sources | grep -q "brevant_mic\b"
  dbus-send --bus="$DBUS_SESSION_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null
  [ "$DBUS_SYSTEM_BUS_ADDRESS" = "$DBUS_SESSION_BUS_ADDRESS" ]
  [ "$BREVANT_TEST_DESKTOP" = 1 ]
  [ -n "$BREVANT_TEST_DESKTOP_PIDS" ]
' || fail "services inside the desktop"

# A failing command: its status comes back.
"$here/with-desktop" bash -c 'exit 7'
[ $? -eq 7 ] || fail "exit status of a failing command"

# A command that leaves its desktop running in the background: the desktop is torn down regardless.
out=$("$here/with-desktop" bash -c 'echo "$XDG_RUNTIME_DIR"; echo "$BREVANT_TEST_DESKTOP_PIDS"; exit 3')
[ $? -eq 3 ] || fail "exit status"
runtime=$(echo "$out" | sed -n 1p)
pids=$(echo "$out" | sed -n 2p)
[ -n "$runtime" ] && [ ! -e "$runtime" ] || fail "runtime folder $runtime left behind"
[ "$(echo "$pids" | wc -w)" -eq 3 ] || fail "expected three servers, got '$pids'"
for p in $pids; do
  kill -0 "$p" 2>/dev/null && fail "server $p left running"
done

# With a window manager: openbox owns the screen before the command runs, and goes with the desktop.
out=$(BREVANT_TEST_WM=openbox "$here/with-desktop" bash -c '
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK | sed "s/.*# //")
  xprop -id "$check" _NET_WM_NAME | grep -q "\"Openbox\"" || exit 1
  echo "$BREVANT_TEST_DESKTOP_PIDS"')
[ $? -eq 0 ] || fail "openbox inside the desktop"
[ "$(echo "$out" | wc -w)" -eq 4 ] || fail "expected four servers with the window manager, got '$out'"
for p in $out; do
  kill -0 "$p" 2>/dev/null && fail "server $p left running"
done
BREVANT_TEST_WM=nosuchwm "$here/with-desktop" true 2>/dev/null
[ $? -eq 2 ] || fail "an unknown window manager is refused"

echo "1 passed, 0 failed"
