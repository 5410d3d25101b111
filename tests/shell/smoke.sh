#!/usr/bin/env bash
# The real program in a real window under Xvfb: the window's title, size and place, the folders
# next to the executable, a command typed into the console, the page painted with its style
# sheet (kept as a screenshot in the artifacts folder), the banner once per start, and exit code 0
# after the window is closed.
# usage: smoke.sh OSTRELLE CLOSE_WINDOW ARTIFACT_DIR
set -euo pipefail
program=$1 close_window=$2 artifacts=$3
mkdir -p "$artifacts"
. "$(dirname "$0")/../support/session.sh"
session_display
session_keyring

mkdir -p "$work/app" "$work/elsewhere"
cp "$program" "$work/app/ostrelle"

start_app() { session_app "$work/elsewhere"; }
stop_app() { session_close "$close_window"; }

start_app
geometry=$(xdotool getwindowgeometry "$wid")
echo "$geometry"
grep -q 'Geometry: 1200x800' <<<"$geometry" || fail "window is not 1200x800"
grep -q 'Position: 360,140' <<<"$geometry" || fail "window is not centred on a 1920x1080 screen"
[ -d "$work/app/data" ] || fail "no data folder next to the executable"
[ -d "$work/app/logs" ] || fail "no logs folder next to the executable"
[ ! -e "$work/elsewhere/data" ] || fail "data folder made in the working directory"
# A console command typed into the real window reaches the back end: the page records it in
# the history file, and the search it runs writes its session-log line. Keys typed before the page has loaded are lost, so type again until it lands.
reached=""
for _ in $(seq 10); do
  sleep 1
  xdotool type --delay 20 "kb smoke test"
  xdotool key Return
  for _ in $(seq 20); do
    grep -qx 'kb smoke test' "$work/app/data/cmd_history.txt" 2>/dev/null && reached=1 && break
    sleep 0.25
  done
  [ -n "$reached" ] && break
  xdotool key ctrl+a BackSpace
done
[ -n "$reached" ] || fail "the typed command did not reach the history"
for _ in $(seq 40); do
  grep -q '\] > kb smoke test$' "$work/app/logs/v2_session.log" && break
  sleep 0.25
done
grep -q '\] > kb smoke test$' "$work/app/logs/v2_session.log" || fail "the search command wrote no session-log line"
# The screenshot once the page has painted with its style sheet: the top bar's and the output
# area's colours in place, where a blank or unstyled window has neither.
painted="" bar="" area=""
for _ in $(seq 80); do
  if import -window root "$work/shot.png" 2>/dev/null; then
    bar=$(convert "$work/shot.png" -format '%[hex:p{960,150}]' info:)
    area=$(convert "$work/shot.png" -format '%[hex:p{1460,740}]' info:)
    [ "$bar" = 181825 ] && [ "$area" = 1E1E2E ] && painted=1 && break
  fi
  sleep 0.25
done
[ -f "$work/shot.png" ] && cp "$work/shot.png" "$artifacts/window.png"
[ -n "$painted" ] || fail "the page did not paint with its style sheet (top bar ${bar:-?}, output area ${area:-?})"
stop_app
[ -s "$work/stderr" ] && fail "unexpected standard error output: $(cat "$work/stderr")"

start_app
stop_app
banners=$(grep -c '========== Session started ==========' "$work/app/logs/v2_session.log")
[ "$banners" -eq 2 ] || fail "expected one banner per start (2), found $banners"

# Without a display the program cannot run: a message and exit code 101.
set +e
(unset DISPLAY; cd "$work/elsewhere" && "$work/app/ostrelle" 2>"$work/stderr")
code=$?
set -e
[ "$code" -eq 101 ] || fail "exit code $code without a display, expected 101"
grep -q 'error while running the application' "$work/stderr" || fail "no message without a display"
echo "shell smoke test passed"
