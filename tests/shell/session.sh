# Shared set-up of the script tests that run the real program, to be sourced (bash, set -euo
# pipefail). Gives a work folder `$work`, `fail` and `ms`, and on request a private X display
# (`session_display`) and a private D-Bus session with an unlocked key store (`session_keyring`).
# Everything it or the test starts with `session_track` ends when the script exits, newest first,
# and the work folder goes with it.

work=$(mktemp -d)
session_pids=()

fail() { echo "FAIL: $*" >&2; exit 1; }
ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Ends PID with the session (unless it has been waited for and forgotten before).
session_track() { session_pids+=("$1"); }

# PID has ended and been waited for: it is no longer the session's to end.
session_forget() {
  local kept=() p
  for p in "${session_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  session_pids=("${kept[@]+"${kept[@]}"}")
}

session_end() {
  local i
  for (( i = ${#session_pids[@]} - 1; i >= 0; i-- )); do
    kill "${session_pids[i]}" 2>/dev/null || true
    wait "${session_pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap session_end EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A private X display; Xvfb tells which number it took. Exports DISPLAY.
session_display() {
  local display
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  session_track $!
  read -r -t 20 display <&3 || fail "Xvfb did not start"
  exec 3<&-
  export DISPLAY=":$display"
}

# A private D-Bus session bus, home and runtime folder, with gnome-keyring serving the Secret
# Service unlocked. Exports HOME, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS.
session_keyring() {
  local s="$work/session"
  mkdir -p "$s/home/.cache" "$s/home/.local/share/keyrings" "$s/run"
  chmod 700 "$s/run"
  export HOME="$s/home" XDG_RUNTIME_DIR="$s/run"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$s/bus" 2>"$s/dbus.err" &
  session_track $!
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$s/bus"
  for _ in $(seq 100); do [ -S "$s/bus" ] && break; sleep 0.05; done
  [ -S "$s/bus" ] || fail "the D-Bus session did not start"
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$s/keyring.err" &
  session_track $!
  # The daemon owns its bus name a moment after it starts; a request before then would have the
  # bus start a second, locked daemon.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && return 0
    sleep 0.1
  done
  fail "the key store did not come up on the session bus"
}

# Waits for the program's window and sets `wid`.
session_window() {
  wid=""
  for _ in $(seq 100); do
    wid=$(xdotool search --name '^Ostrelle v2\.0$' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && return 0
    sleep 0.2
  done
  fail "no window titled 'Ostrelle v2.0' appeared"
}

# Closes window WID with CLOSE_WINDOW and expects program PID to end with exit code 0.
session_close() {
  local close_window=$1 window=$2 pid=$3 code
  "$close_window" "$window"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end after its window was closed"
  set +e
  wait "$pid"
  code=$?
  set -e
  session_forget "$pid"
  [ "$code" -eq 0 ] || fail "exit code $code after the window was closed"
}

# True when the console input comes to hold TEXT within MS milliseconds, as the page itself
# copies it to the clipboard (select all, copy, read the X clipboard with READ_SELECTION). A
# frozen window neither takes the keys nor answers for its clipboard.
session_input_holds() {
  local text=$1 until=$(( $(ms) + $2 )) read_selection=$3
  while [ "$(ms)" -lt "$until" ]; do
    xdotool key ctrl+a ctrl+c
    [ "$("$read_selection" CLIPBOARD 500 || true)" = "$text" ] && return 0
    sleep 0.1
  done
  return 1
}
