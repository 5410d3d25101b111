#!/usr/bin/env bash
# The headless bridge as the page tests use it: the port line, the page with the global object's script,
# commands over POST /invoke (scores written as their shortest text), and a clean end on SIGTERM.
# usage: bridge_test.sh OSTRELLE_BRIDGE
set -euo pipefail
. "$(dirname "$0")/../support/session.sh"

mkdir -p "$work/docs"
printf 'Apple apple pie' > "$work/docs/a.txt"
printf 'Pie crust' > "$work/docs/b.txt"

session_bridge "$1" "$work" OSTRELLE_EMBED_URL=http://127.0.0.1:9
port=$bridge_port
invoke() { curl -s -X POST "http://127.0.0.1:$port/invoke" -H 'Content-Type: application/json' -d "$1"; }

curl -s "http://127.0.0.1:$port/" | grep -q '<head><script src="/ostrelle-api.js"></script>' || fail "page without the global object's script"
curl -s "http://127.0.0.1:$port/ostrelle-api.js" | grep -q 'Object.defineProperty(window, "ostrelle"' || fail "no global object in its script"
[ "$(invoke '{"cmd":"nope","args":{}}')" = '{"err":"Command nope not found"}' ] || fail "unknown command"

started=$(invoke "{\"cmd\":\"index_start\",\"args\":{\"path\":\"$work/docs\"}}")
[ "$started" = "{\"ok\":\"Indexing started: $work/docs\"}" ] || fail "index_start answered $started"
for _ in $(seq 100); do
  invoke '{"cmd":"index_status","args":{}}' | grep -q 'Ready: 2 files' && break
  sleep 0.1
done
hits=$(invoke '{"cmd":"search_bm25","args":{"query":"pie"}}')
expected="{\"ok\":[{\"score\":0.13194326,\"source\":\"$work/docs/b.txt\",\"text\":\"Pie crust\"},{\"score\":0.07803648,\"source\":\"$work/docs/a.txt\",\"text\":\"Apple apple pie\"}]}"
[ "$hits" = "$expected" ] || fail "search answered $hits"
grep -q '> kb pie$' "$work/logs/v2_session.log" || fail "no log line next to the bridge"

session_stop_bridge
echo "bridge test passed"
