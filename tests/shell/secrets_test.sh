#!/usr/bin/env bash
# Runs the key-store tests twice: inside a private D-Bus session with an unlocked gnome-keyring,
# and with no session bus at all.
set -euo pipefail
test_bin=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.cache" "$home/.local/share/keyrings"
HOME="$home" OSTRELLE_TEST_SECRET_SERVICE=1 dbus-run-session -- sh -c '
  eval "$(echo -n pw | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # The daemon goes to the background before it owns its bus name; a request before then
  # would have the bus start a second, locked daemon.
  for i in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q "boolean true" && break
    sleep 0.1
  done
  "$0" --gtest_brief=1' "$test_bin"
HOME="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" "$test_bin" --gtest_brief=1
