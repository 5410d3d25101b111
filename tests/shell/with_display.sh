#!/usr/bin/env bash
# Runs a command on a private Xvfb display, which ends with it.
# usage: with_display.sh COMMAND [ARGS...]
set -euo pipefail
. "$(dirname "$0")/../support/session.sh"
session_display
"$@"
