#!/usr/bin/env bash
# An API key typed into the real window's console reaches the Secret Service through the page's
# calls (which run off the GTK main thread; the key store is spoken to on it), and nowhere else:
# not the history file, not the session log.
# usage: window_keys.sh OSTRELLE READ_SELECTION CLOSE_WINDOW
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${OSTRELLE_KEYS_INSIDE:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/.cache" "$home/.local/share/keyrings"
  set +e
  HOME="$home" OSTRELLE_KEYS_INSIDE=1 dbus-run-session -- "$0" "$@"
  code=$?
  set -e
  exit "$code"
fi

program=$1 read_selection=$2 close_window=$3
work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  for p in "$app_pid" "$xvfb_pid"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ms() { echo $(( $(date +%s%N) / 1000000 )); }

eval "$(echo -n pw | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q "boolean true" && break
  sleep 0.1
done

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&3 || fail "Xvfb did not start"
export DISPLAY=":$display"

mkdir -p "$work/app"
cp "$program" "$work/app/ostrelle"
(cd "$work/app" && OSTRELLE_EMBED_URL=http://127.0.0.1:9 OSTRELLE_OLLAMA_URL=http://127.0.0.1:9 \
  exec ./ostrelle 2>"$work/stderr") &
app_pid=$!
wid=""
for _ in $(seq 100); do
  wid=$(xdotool search --name '^Ostrelle v2\.0$' 2>/dev/null | head -n1 || true)
  [ -n "$wid" ] && break
  sleep 0.2
done
[ -n "$wid" ] || fail "no window"
xdotool mousemove --window "$wid" 600 400
xdotool windowfocus --sync "$wid"

# Type until the console input holds the whole line (keys typed while the page starts are lost),
# as the page itself copies it to the clipboard.
line="add openai sk-window-test-42"
holds=""
for _ in $(seq 20); do
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "$line"
  until=$(( $(ms) + 2000 ))
  while [ "$(ms)" -lt "$until" ]; do
    xdotool key ctrl+a ctrl+c
    [ "$("$read_selection" CLIPBOARD 500 || true)" = "$line" ] && holds=1 && break
    sleep 0.1
  done
  [ -n "$holds" ] && break
done
[ -n "$holds" ] || fail "the console input never held the key line"
xdotool key End Return

stored=""
for _ in $(seq 50); do
  stored=$(secret-tool lookup provider openai 2>/dev/null || true)
  [ "$stored" = "sk-window-test-42" ] && break
  sleep 0.2
done
[ "$stored" = "sk-window-test-42" ] || fail "the key did not reach the Secret Service (found '$stored')"

"$close_window" "$wid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$app_pid"
code=$?
set -e
app_pid=""
[ "$code" -eq 0 ] || fail "exit code $code after the window was closed"
# The program has ended, so it has written all it ever will.
! grep -rq 'sk-window' "$work/app/data" "$work/app/logs" 2>/dev/null ||
  fail "the key was written to a file: $(grep -rl 'sk-window' "$work/app/data" "$work/app/logs")"
echo "window key test passed"
