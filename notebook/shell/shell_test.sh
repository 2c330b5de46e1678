#!/usr/bin/env bash
# Runs a short session through the shell: open (creating the key file),
# a refused command, an unknown op, close; then reopens with the same key.
set -euo pipefail
shell="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"

out=$(printf '%s\n' '{"op":"nope"}' '' '{"op":"list","query":""}' | "$shell" "$work/notebook")
echo "$out"
[ "$(echo "$out" | sed -n 1p | cut -c1-9)" = '{"data":{' ] || { echo "open failed"; exit 1; }
echo "$out" | sed -n 2p | grep -q '"code":"invalid_request"' || { echo "bad op not refused"; exit 1; }
echo "$out" | sed -n 4p | grep -qx '{"data":null,"ok":true}' || { echo "close failed"; exit 1; }

key=$(ls "$work/config/zelvan/shell-keys"/*.key)
[ "$(stat -c %a "$key")" = 600 ] || { echo "key file not private"; exit 1; }
[ "$(stat -c %s "$key")" = 32 ] || { echo "key file size"; exit 1; }

# The same key opens the notebook again.
echo '' | "$shell" "$work/notebook" | sed -n 1p | grep -q '^{"data":{' || { echo "reopen failed"; exit 1; }
echo "shell session passed"
