#!/usr/bin/env bash
# The bridge takes requests from its own page only, refuses input beyond its bounds, and keeps
# answering while a hundred chats wait on a peer that never answers.
# usage: guards_test.sh OSTRELLE_BRIDGE SILENT_SERVER
set -euo pipefail
. "$(dirname "$0")/../support/session.sh"

session_silent "$2"
session_bridge "$1" "$work" OSTRELLE_OLLAMA_URL="http://127.0.0.1:$silent_port" \
  OSTRELLE_EMBED_URL=http://127.0.0.1:9
port=$bridge_port
base="http://127.0.0.1:$port"

# status and body of one request: request PATH BODY [curl options...]
request() {
  local path=$1 body=$2
  shift 2
  curl -s -o "$work/body" -w '%{http_code}' --max-time 5 -X POST "$base$path" --data-binary "$body" "$@"
}
json=(-H 'Content-Type: application/json')

# --- only its own page --------------------------------------------------------------------
[ "$(request /invoke '{"cmd":"get_version"}' "${json[@]}")" = 200 ] || fail "own request refused"
[ "$(request /invoke '{"cmd":"get_version"}' "${json[@]}" -H "Origin: $base")" = 200 ] ||
  fail "request with the bridge's own Origin refused"
set_key='{"kind":"secret_set","name":"openai","value":"sk-stolen"}'
refused() {  # refused WHAT STATUS CURL-OPTIONS...: the key-setting message is refused
  local what=$1 status=$2 got
  shift 2
  got=$(request /message "$set_key" "$@")
  [ "$got" = "$status" ] || fail "$what: status $got, expected $status ($(cat "$work/body"))"
  grep -q '^refused: ' "$work/body" || fail "$what: no refusal text: $(cat "$work/body")"
}
refused "foreign Origin" 403 "${json[@]}" -H 'Origin: http://evil.example'
refused "foreign Origin on the bridge's port" 403 "${json[@]}" -H "Origin: http://localhost:$port"
refused "null Origin" 403 "${json[@]}" -H 'Origin: null'
refused "foreign Host (DNS rebinding)" 403 "${json[@]}" -H "Host: evil.example:$port"
refused "localhost as Host" 403 "${json[@]}" -H "Host: localhost:$port"
refused "text/plain side door" 415 -H 'Content-Type: text/plain'
refused "form side door" 415 -H 'Content-Type: application/x-www-form-urlencoded'
refused "no Content-Type" 415 -H 'Content-Type:'
[ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "$base/message" -H 'Origin: http://evil.example' \
  -H 'Access-Control-Request-Method: POST')" = 403 ] || fail "a CORS preflight was not refused"
curl -s -D "$work/headers" -o /dev/null "$base/" -H 'Origin: http://evil.example' || true
grep -qi 'access-control' "$work/headers" && fail "a CORS header was sent"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/" -H 'Host: evil.example')" = 403 ] ||
  fail "the page was served to a foreign Host"
# None of the refused requests stored the key.
[ "$(request /message '{"kind":"secret_get","name":"openai"}' "${json[@]}")" = 200 ] || fail "secret_get"
[ "$(cat "$work/body")" = '{"ok":null}' ] || fail "a refused request stored a key: $(cat "$work/body")"

# --- bounded input ------------------------------------------------------------------------
printf '{"cmd":"get_version","args":{"x":%s%s}}' "$(printf '[%.0s' $(seq 100000))" \
  "$(printf ']%.0s' $(seq 100000))" > "$work/deep"
for path in /invoke /message; do
  [ "$(request "$path" @"$work/deep" "${json[@]}")" = 200 ] || fail "deep body on $path"
  [ "$(cat "$work/body")" = '{"err":"message refused: nested deeper than 512 levels"}' ] ||
    fail "deep body on $path answered $(cat "$work/body")"
done
head -c $((16 * 1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' > "$work/big"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST "$base/invoke" "${json[@]}" \
  --data-binary @"$work/big")" = 413 ] || fail "a body over 16 MiB was not refused"
[ "$(request /invoke '{"cmd":"get_version"}' "${json[@]}")" = 200 ] || fail "bridge gone after bad input"

# --- hung peers ---------------------------------------------------------------------------
chat='{"cmd":"ai_chat_provider","args":{"message":"hi","provider":"ollama","apiKey":"","model":"m"}}'
for _ in $(seq 100); do
  curl -s -o /dev/null --max-time 120 -X POST "$base/invoke" "${json[@]}" --data-binary "$chat" &
done
for _ in $(seq 200); do [ "$(tail -n1 "$work/silent")" = 100 ] && break; sleep 0.1; done
[ "$(tail -n1 "$work/silent")" = 100 ] || fail "only $(tail -n1 "$work/silent") of 100 chats reached the peer"
start=$(date +%s%N)
[ "$(request /invoke '{"cmd":"get_version"}' "${json[@]}")" = 200 ] || fail "get_version did not answer"
echo "get_version answered in $(( ($(date +%s%N) - start) / 1000000 )) ms beside 100 hung chats"
[ "$(cat "$work/body")" = '{"ok":"Ostrelle v2.0.0-alpha (C++ + WebKitGTK 2.0)"}' ] || fail "get_version: $(cat "$work/body")"

# The bridge ends on SIGTERM although requests still wait on the peer.
session_stop_bridge
echo "bridge guards test passed"
