#!/usr/bin/env bash
# Runs a short session through the shell: open (creating the key file),
# a refused command, an unknown op, close; then reopens with the same key.
set -euo pipefail
shell="$1"
work=$(realpath "$(mktemp -d)")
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

# The key file of a plain absolute root is named by the digest of that path.
digest=$(printf '%s' "$work/notebook" | sha256sum | cut -c1-32)
[ "$key" = "$work/config/zelvan/shell-keys/$digest.key" ] || { echo "key file name $key"; exit 1; }

# The same key opens the notebook again, however the root is spelled: with
# a trailing slash, with a dot, through a symbolic link.
ln -s "$work/notebook" "$work/link"
for spelling in "$work/notebook" "$work/notebook/" "$work/./notebook" "$work/link" "$work/link/"; do
  echo '' | "$shell" "$spelling" | sed -n 1p | grep -q '^{"data":{' || { echo "reopen as $spelling failed"; exit 1; }
done
[ "$(ls "$work/config/zelvan/shell-keys" | wc -l)" = 1 ] || { echo "a second key file was made"; exit 1; }

# A key file that an earlier shell named by the spelling it was given (here
# the link) still opens the notebook through that spelling.
old_name="$work/config/zelvan/shell-keys/$(printf '%s' "$work/link" | sha256sum | cut -c1-32).key"
mv "$key" "$old_name"
echo '' | "$shell" "$work/link" | sed -n 1p | grep -q '^{"data":{' || { echo "the earlier key file was not found"; exit 1; }
[ "$(ls "$work/config/zelvan/shell-keys")" = "$(basename "$old_name")" ] || { echo "a new key file was made"; exit 1; }
echo "shell session passed"
