#!/usr/bin/env bash
# The speaker library exports its C functions and nothing else, and its
# three free functions are one function.
set -euo pipefail
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $1, $3}' | grep -vE ' (_init|_fini)$' | sort -k2)
exported=$(echo "$symbols" | awk '{print $2}')
unexpected=$(echo "$exported" | grep -vE '^quadrel_[a-z0-9_]+$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
for name in quadrel_rudozazirer_begin quadrel_rudozazirer_progress quadrel_rudozazirer_cancel \
            quadrel_rudozazirer_end quadrel_rudozazirer_process quadrel_rudozazirer_process_nemotron \
            quadrel_rudozazirer_free quadrel_separation_free quadrel_text_embedding_free \
            quadrel_voice_embedding_create quadrel_voice_embedding_compute quadrel_voice_embedding_destroy \
            quadrel_text_embedding_begin quadrel_text_embedding_cancelled quadrel_text_embedding_cancel \
            quadrel_text_embedding_process quadrel_text_embedding_prepared_done quadrel_text_embedding_finish \
            quadrel_separation_begin quadrel_separation_process_v2 quadrel_separation_progress \
            quadrel_separation_cancel quadrel_separation_end quadrel_separation_process; do
  echo "$exported" | grep -qx "$name" || { echo "missing export: $name"; exit 1; }
done
free_addresses=$(echo "$symbols" | awk '$2 ~ /^quadrel_(rudozazirer|separation|text_embedding)_free$/ {print $1}' | sort -u)
if [ "$(echo "$free_addresses" | wc -l)" -ne 1 ]; then
  echo "the three free functions are not one function:"; echo "$symbols" | grep '_free$'; exit 1
fi
echo "exports: $(echo "$exported" | tr '\n' ' ')"
