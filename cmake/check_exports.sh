#!/usr/bin/env bash
# A shared library exports its C functions and nothing else.
#
#   check_exports.sh LIB PATTERN NAME... [--one-function NAME...]
#
# Every defined dynamic symbol of LIB must match PATTERN (an extended regular
# expression matched against the whole name); each NAME must be exported;
# the names after --one-function must all be one function (one address).
set -euo pipefail
lib="$1" pattern="$2"
shift 2
required=() same=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--one-function" ]; then shift; same=("$@"); break; fi
  required+=("$1"); shift
done

symbols=$(nm -D --defined-only "$lib" | awk '{print $1, $3}' | grep -vE ' (_init|_fini)$' | sort -k2)
exported=$(awk '{print $2}' <<< "$symbols")
unexpected=$(grep -vxE "$pattern" <<< "$exported" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
for name in "${required[@]}" "${same[@]}"; do
  grep -qx "$name" <<< "$exported" || { echo "missing export: $name"; exit 1; }
done
if [ ${#same[@]} -gt 0 ]; then
  addresses=$(for name in "${same[@]}"; do awk -v n="$name" '$2 == n {print $1}' <<< "$symbols"; done | sort -u)
  if [ "$(wc -l <<< "$addresses")" -ne 1 ]; then
    echo "not one function: ${same[*]}"; grep -E " ($(IFS='|'; echo "${same[*]}"))$" <<< "$symbols"; exit 1
  fi
fi
echo "exports: $(tr '\n' ' ' <<< "$exported")"
