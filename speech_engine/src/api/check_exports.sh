#!/usr/bin/env bash
# The speech engine library exports its C functions and nothing else.
set -euo pipefail
lib="$1"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini)$' | sort)
unexpected=$(echo "$exported" | grep -vE '^vocet_speech_[a-z0-9_]+$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
for name in vocet_speech_asr_last_error vocet_speech_asr_version; do
  echo "$exported" | grep -qx "$name" || { echo "missing export: $name"; exit 1; }
done
echo "exports: $(echo "$exported" | tr '\n' ' ')"
