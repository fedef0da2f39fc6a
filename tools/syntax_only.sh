#!/usr/bin/env bash
# Compiler launcher of the benchmarks' compile check. The check asks only
# whether each benchmark still compiles against the engine's interfaces:
# parsing, overloads and template instantiation, no code generation, which
# is most of a benchmark file's compile time. The object is touched so the
# build tool counts the file done (the dependency file is written as usual).
set -euo pipefail
out=""
args=("$@")
for ((i = 0; i < ${#args[@]} - 1; i++)); do
  if [ "${args[$i]}" = "-o" ]; then out="${args[$((i + 1))]}"; fi
done
"$@" -fsyntax-only
if [ -n "$out" ]; then touch "$out"; fi
