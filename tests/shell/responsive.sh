#!/usr/bin/env bash
# The real window stays responsive while a synchronous command waits on a peer that never
# answers. With the embedding and Ollama servers silent, the page takes typing (a typed word comes
# back through the page's own copy: Ctrl+A, Ctrl+C in the console input, read from the X
# clipboard) during the 30-second lamp poll, which waits 2 s on each, and while `kbh x` waits
# (up to its 60 s limit) for the embedding server. The window then closes normally although the
# search still waits.
# usage: responsive.sh OSTRELLE OSTRELLE_BRIDGE SILENT_SERVER READ_SELECTION CLOSE_WINDOW
set -euo pipefail
program=$1 bridge=$2 silent=$3 read_selection=$4 close_window=$5
. "$(dirname "$0")/../support/session.sh"

session_silent "$silent"
silent_url="http://127.0.0.1:$silent_port"

# An index for the window to load at start-up (a hybrid search asks the embedding server only
# when there is one), made by the headless bridge with no embedding server.
mkdir -p "$work/docs" "$work/app/data"
printf 'Apple pie' > "$work/docs/a.txt"
session_bridge "$bridge" "$work/bridge" OSTRELLE_EMBED_URL=http://127.0.0.1:9
invoke() {
  curl -s -X POST "http://127.0.0.1:$bridge_port/invoke" -H 'Content-Type: application/json' -d "$1"
}
invoke "{\"cmd\":\"index_start\",\"args\":{\"path\":\"$work/docs\"}}" > /dev/null
for _ in $(seq 100); do
  [ -s "$work/bridge/data/auto_index.oidx" ] && invoke '{"cmd":"index_status"}' | grep -q Ready && break
  sleep 0.1
done
[ -s "$work/bridge/data/auto_index.oidx" ] || fail "the bridge wrote no index"
session_stop_bridge
cp "$work/bridge/data/auto_index.oidx" "$work/app/data/"

session_keyring
session_display

cp "$program" "$work/app/ostrelle"
session_app "$work/app" OSTRELLE_EMBED_URL="$silent_url" OSTRELLE_OLLAMA_URL="$silent_url"

input_holds() { session_input_holds "$1" "$2" "$read_selection"; }
log="$work/app/logs/v2_session.log"

peer_count() { tail -n1 "$work/silent"; }

# The page has run its script (and focused its input) once its first lamp poll reaches the silent
# servers. Keys typed while the page is still starting can be lost: type until one word lands.
for _ in $(seq 200); do [ "$(peer_count)" -gt 0 ] 2>/dev/null && break; sleep 0.05; done
[ "$(peer_count)" -gt 0 ] 2>/dev/null || fail "the page never polled its lamps"
loaded=$(ms)
warm=""
for _ in $(seq 10); do
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "warm"
  input_holds "warm" 2000 && warm=1 && break
done
[ -n "$warm" ] || fail "the console input never took typing"

# 1. The lamp poll every 30 s: the status check waits on the two silent servers (2 s each).
# (The page's other calls at start-up reach the silent Ollama within seconds; they are over.)
while [ $(( $(ms) - loaded )) -lt 25000 ]; do sleep 0.2; done
before=$(peer_count)
while [ "$(peer_count)" = "$before" ] && [ $(( $(ms) - loaded )) -lt 40000 ]; do sleep 0.02; done
[ "$(peer_count)" != "$before" ] || fail "no lamp poll 30 s after the first"
polled=$(ms)
xdotool key ctrl+a BackSpace
xdotool type --delay 20 "kbh x"
input_holds "kbh x" $(( 3000 - ($(ms) - polled) )) ||
  fail "the window took no typing while the lamp poll waited on silent servers"
echo "typing came back through the page $(( $(ms) - polled )) ms into a lamp poll"

# 2. A hybrid search whose embedding request is never answered (60 s limit). The poll's second
# request, to the silent Ollama, follows its first after the first's 2 s limit; the search's
# request to the embedding server is the next after that.
polled_both=$(( before + 2 ))
for _ in $(seq 200); do [ "$(peer_count)" -ge "$polled_both" ] && break; sleep 0.05; done
[ "$(peer_count)" -eq "$polled_both" ] || fail "the lamp poll reached $(( $(peer_count) - before )) servers, not 2"
xdotool key End Return
for _ in $(seq 120); do
  grep -q '\] > kbh x$' "$log" 2>/dev/null && break
  sleep 0.25
done
grep -q '\] > kbh x$' "$log" || fail "the typed search did not reach the back end"
sent=$(ms)
for _ in $(seq 200); do [ "$(peer_count)" -gt "$polled_both" ] && break; sleep 0.05; done
[ "$(peer_count)" -gt "$polled_both" ] || fail "the search never asked the embedding server"
word="echo$RANDOM$RANDOM"
typed=$(ms)
xdotool type --delay 20 "$word"
input_holds "$word" 5000 || fail "the page did not echo typing while the search waited"
[ $(( $(ms) - sent )) -lt 60000 ] || fail "the search's time limit ran out before the check"
echo "typing came back through the page $(( $(ms) - typed )) ms after it was typed, with the search waiting"

session_close "$close_window"
echo "responsive window test passed"
