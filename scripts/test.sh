#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   all suites under AddressSanitizer + UndefinedBehaviorSanitizer,
#   the suites labelled "concurrency" again under ThreadSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
"$here/scripts/install-deps.sh"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"

status=0
echo "== ASan+UBSan build"
"$here/scripts/build.sh" "$here/build/asan" -DCMAKE_BUILD_TYPE=Debug -DDZ_SANITIZE=address -DDZ_BUILD_BENCH=OFF
echo "== ASan+UBSan tests"
(cd "$here/build/asan" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
# A CI machine builds once: its ASan tree goes before the TSan tree is made,
# so the run never needs the disk for both.
if [ "${CI:-}" = "true" ]; then rm -rf "$here/build/asan"; fi

echo "== TSan build"
"$here/scripts/build.sh" "$here/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DDZ_SANITIZE=thread -DDZ_BUILD_APP=OFF -DDZ_BUILD_BENCH=OFF
echo "== TSan tests (concurrency)"
(cd "$here/build/tsan" && ctest --output-on-failure -j "$jobs" --timeout 300 -L concurrency) || status=1

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
fi
exit "$status"
