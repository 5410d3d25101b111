# Shared set-up of the script tests that run the real program, the bridge or the silent server,
# to be sourced (bash, set -euo pipefail). Gives a work folder `$work`, `fail` and `ms`, and on
# request a private X display (`session_display`), a private D-Bus session with an unlocked key
# store (`session_keyring`), the silent server, the bridge and the program in its window.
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
  wait 2>/dev/null || true  # what else the test left running in the background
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

# Starts a silent server (SILENT_SERVER: accepts, never answers) and sets `silent_port`; the
# count of its accepted connections is the last line of $work/silent.
session_silent() {
  "$1" > "$work/silent" &
  session_track $!
  for _ in $(seq 100); do [ -s "$work/silent" ] && break; sleep 0.05; done
  silent_port=$(head -n1 "$work/silent")
  [[ "$silent_port" =~ ^[0-9]+$ ]] || fail "the silent server printed no port"
}

# Copies BRIDGE into folder DIR (its data and logs go there), starts it with the VAR=VALUE
# settings given, and sets `bridge_pid` and `bridge_port`.
session_bridge() {
  local dir=$2
  mkdir -p "$dir"
  cp "$1" "$dir/ostrelle-bridge"
  shift 2
  env "$@" "$dir/ostrelle-bridge" --port 0 > "$dir/out" &
  bridge_pid=$!
  session_track "$bridge_pid"
  for _ in $(seq 100); do [ -s "$dir/out" ] && break; sleep 0.05; done
  bridge_port=$(head -n1 "$dir/out")
  [[ "$bridge_port" =~ ^[0-9]+$ ]] || fail "the bridge's first line is not a port: $bridge_port"
}

# Expects PID to end within 10 s of WHAT, with exit code 0.
session_expect_end() {
  local pid=$1 what=$2 code
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "the process did not end after $what"
  set +e
  wait "$pid"
  code=$?
  set -e
  session_forget "$pid"
  [ "$code" -eq 0 ] || fail "exit code $code after $what"
}

# Ends the bridge with SIGTERM, expecting a clean end.
session_stop_bridge() {
  kill -TERM "$bridge_pid"
  session_expect_end "$bridge_pid" "SIGTERM"
}

# Starts $work/app/ostrelle (copied there before) in folder CWD with the VAR=VALUE settings given,
# its standard error in $work/stderr; waits for its window, sets `app_pid` and `wid`, and puts the
# pointer and the focus on the window.
session_app() {
  local cwd=$1
  shift
  (cd "$cwd" && exec env "$@" "$work/app/ostrelle" 2>"$work/stderr") &
  app_pid=$!
  session_track "$app_pid"
  wid=""
  for _ in $(seq 100); do
    wid=$(xdotool search --name '^Ostrelle v2\.0$' 2>/dev/null | head -n1 || true)
    [ -n "$wid" ] && break
    sleep 0.2
  done
  [ -n "$wid" ] || fail "no window titled 'Ostrelle v2.0' appeared"
  xdotool mousemove --window "$wid" 600 400
  xdotool windowfocus --sync "$wid"
}

# Closes the program's window with CLOSE_WINDOW and expects the program to end with exit code 0.
session_close() {
  "$1" "$wid"
  session_expect_end "$app_pid" "its window was closed"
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
