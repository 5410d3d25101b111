#!/usr/bin/env bash
# Runs the key-store tests twice: inside a private D-Bus session with an unlocked gnome-keyring,
# and with no session bus at all.
# usage: secrets_test.sh SECRETS_TEST
set -euo pipefail
test_bin=$1
. "$(dirname "$0")/../support/session.sh"
session_keyring
OSTRELLE_TEST_SECRET_SERVICE=1 "$test_bin" --gtest_brief=1
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$test_bin" --gtest_brief=1
