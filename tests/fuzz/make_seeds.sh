#!/usr/bin/env bash
# Seed corpora for the fuzzers, written by the test fixture scripts:
#   make_seeds.sh PYTHON OUT_DIR   ->  OUT_DIR/{gguf,safetensors,config,dequant}
set -euo pipefail
py=$1
out=$2
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$here/../fixtures"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/{gguf,safetensors,config,dequant}

"$py" "$fixtures/gguf_files.py" dequant "$work/gguf-dequant" >/dev/null
"$py" "$fixtures/gguf_files.py" model "$work/gguf-model" >/dev/null
"$py" "$fixtures/gguf_files.py" experts "$work/gguf-experts" >/dev/null
"$py" "$fixtures/safetensors_files.py" shard-dtypes "$work/dtypes.safetensors"
for fmt in bf16 int4 mxfp4; do
  "$py" "$fixtures/safetensors_files.py" model "$work/model-$fmt" --format "$fmt" --shared 1 --shards 1
done
"$py" "$fixtures/safetensors_files.py" model "$work/model-text" --text-config --shards 2

find "$work" -name '*.gguf' -exec cp {} "$out/gguf/" \;
cp "$work/dtypes.safetensors" "$out/safetensors/"
for d in "$work"/model-*; do
  name="$(basename "$d")"
  for f in "$d"/*.safetensors; do cp "$f" "$out/safetensors/$name-$(basename "$f")"; done
  cp "$d/config.json" "$out/config/$name-config.json"
  cp "$d/model.safetensors.index.json" "$out/config/$name-index.json"
done
# Decoder inputs: a type selector byte, then block bytes taken from the GGUF seeds.
i=0
for f in "$out"/gguf/*.gguf; do
  for sel in 0 1 2 3 4 5 6 7; do
    { printf "\\x0$sel"; tail -c 2048 "$f"; } > "$out/dequant/seed-$i-$sel"
  done
  i=$((i + 1))
done
