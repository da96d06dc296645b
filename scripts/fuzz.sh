#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (into build-fuzz) and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# TARGET is one of fuzz/*_fuzz.cc without the extension (manifest_fuzz, pins_fuzz, ...), or
# all (the default). Each target runs SECONDS (default 60) starting from its corpus in
# fuzz/corpus/TARGET; SECONDS 0 only replays that corpus once with the sanitizers (the normal
# build replays it too, without them, as the CTest tests <target>_corpus). Inputs that grow coverage go to build-fuzz/corpus/TARGET, not into the
# repository; a crash, leak, hang or sanitizer report stops the run, is written to
# build-fuzz/artifacts/TARGET/ and makes the script fail. Keep a fixed crash's input in
# fuzz/corpus/TARGET so that every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
TARNWICK_SETUP_FUZZ=1 bash scripts/setup.sh

target=${1:-all}
seconds=${2:-60}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
CLANG_VERSION=16

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF \
  -DTARNWICK_FUZZ=ON -DCMAKE_C_COMPILER="clang-$CLANG_VERSION" -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" >/dev/null

if [ "$target" = all ]; then
  targets=()
  for source in fuzz/*_fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
else
  [ -f "fuzz/$target.cc" ] || { echo "fuzz: no target $target (see fuzz/*_fuzz.cc)" >&2; exit 2; }
  targets=("$target")
fi
cmake --build "$BUILD_DIR" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for name in "${targets[@]}"; do
  seeds="fuzz/corpus/$name"
  artifacts="$BUILD_DIR/artifacts/$name/"
  mkdir -p "$artifacts"
  if [ "$seconds" -eq 0 ]; then
    echo "fuzz: replaying $seeds with $name"
    "$BUILD_DIR/fuzz/$name" -runs=0 -timeout=20 -artifact_prefix="$artifacts" "$seeds"
  else
    grown="$BUILD_DIR/corpus/$name"
    mkdir -p "$grown"
    echo "fuzz: running $name for ${seconds}s"
    "$BUILD_DIR/fuzz/$name" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$grown" "$seeds"
  fi
done
