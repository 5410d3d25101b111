#!/usr/bin/env bash
# Runs a command on a private Xvfb display, which ends with it.
# usage: with_display.sh COMMAND [ARGS...]
set -euo pipefail
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
# Xvfb tells which display number it took.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$display" "$@"
