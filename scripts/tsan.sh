#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer (into build-tsan) and runs the ones that exercise
# threads: the background saver, the delta merger, the remote syncer, the worker pool, the
# in-flight registry, the store lock and concurrent loads and saves.
#
#   scripts/tsan.sh [GTEST_FILTER]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh

BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
TESTS=(pool_test inflight_test store_lock_test save_test coordinator_test multirank_test merger_test remote_sync_test)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_TSAN=ON >/dev/null
cmake --build "$BUILD_DIR" -j2 --target "${TESTS[@]}"

export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
for test in "${TESTS[@]}"; do
  echo "tsan: $test"
  "$BUILD_DIR/tests/$test" --gtest_brief=1 ${1:+--gtest_filter="$1"}
done
echo "tsan: no data race reported"
