#!/usr/bin/env bash
# An API key typed into the real window's console reaches the Secret Service through the page's
# calls (which run off the GTK main thread; the key store is spoken to on it), and nowhere else:
# not the history file, not the session log.
# usage: window_keys.sh OSTRELLE READ_SELECTION CLOSE_WINDOW
set -euo pipefail
program=$1 read_selection=$2 close_window=$3
. "$(dirname "$0")/../support/session.sh"
session_keyring
session_display

mkdir -p "$work/app"
cp "$program" "$work/app/ostrelle"
session_app "$work/app" OSTRELLE_EMBED_URL=http://127.0.0.1:9 OSTRELLE_OLLAMA_URL=http://127.0.0.1:9

# Type until the console input holds the whole line (keys typed while the page starts are lost).
line="add openai sk-window-test-42"
holds=""
for _ in $(seq 20); do
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "$line"
  session_input_holds "$line" 2000 "$read_selection" && holds=1 && break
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

session_close "$close_window"
# The program has ended, so it has written all it ever will.
! grep -rq 'sk-window' "$work/app/data" "$work/app/logs" 2>/dev/null ||
  fail "the key was written to a file: $(grep -rl 'sk-window' "$work/app/data" "$work/app/logs")"
echo "window key test passed"
