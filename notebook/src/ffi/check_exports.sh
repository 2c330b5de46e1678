#!/usr/bin/env bash
# The engine library exports its C functions and nothing else.
set -euo pipefail
lib="$1"
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini)$' | sort)
unexpected=$(echo "$exported" | grep -vE '^zelvan_[a-z_]+$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
for name in zelvan_open zelvan_call zelvan_close zelvan_free zelvan_transport_identity \
            zelvan_capture_priority zelvan_work_class; do
  grep -qx "$name" <<< "$exported" || { echo "missing export: $name"; exit 1; }
done
echo "exports: $(echo "$exported" | tr '\n' ' ')"
