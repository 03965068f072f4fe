#!/usr/bin/env bash
# Builds every target and runs the tests on each:
#   native (x86_64), i386 (the deployment target), asan (ASan+UBSan), tsan,
#   and the static i386 release binary, which is checked to start.
# TQ_PRESETS="native i386" limits the run to some of them.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=$(nproc)
presets=${TQ_PRESETS:-"native i386 asan tsan static-i386"}
failed=()

run_preset() {
  local p=$1
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null || return 1
  cmake --build --preset "$p" -j "$jobs" 2>&1 | grep -E 'error|warning|Error' | head -50
  [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  case $p in
    static-i386) check_static ;;
    native|i386)
      echo "=== $p: all tests"
      ctest --test-dir "build/$p" -j "$jobs" --output-on-failure --timeout 600 ;;
    *)
      echo "=== $p: unit tests"
      ctest --test-dir "build/$p" -j "$jobs" --output-on-failure --timeout 900 -LE e2e ;;
  esac
}

check_static() {
  local bin=build/static-i386/driver/tanquil
  echo "=== static-i386: $(du -b "$bin" | cut -f1) bytes"
  file "$bin" | grep -q "statically linked" || { echo "not statically linked: $(file "$bin")"; return 1; }
  file "$bin" | grep -q "32-bit" || { echo "not a 32-bit binary: $(file "$bin")"; return 1; }
  local slot empty
  slot=$(mktemp -d); empty=$(mktemp -d)
  (cd "$slot" && PATH="$empty" timeout 120 "$OLDPWD/$bin" </dev/null >/dev/null 2>&1)
  if grep -q "tanquil (7.5.26163): starting" "$slot/stderr.txt" 2>/dev/null; then
    echo "static-i386: start line written; 1 passed, 0 failed"
    rm -rf "$slot" "$empty"
  else
    echo "static-i386: no start line in $slot/stderr.txt"
    return 1
  fi
}

start=$(date +%s)
for p in $presets; do
  t0=$(date +%s)
  if ! run_preset "$p"; then failed+=("$p"); fi
  echo "=== $p: $(( $(date +%s) - t0 )) s"
done
echo "=== total $(( $(date +%s) - start )) s"
if ((${#failed[@]})); then
  echo "FAILED targets: ${failed[*]}"
  exit 1
fi
echo "all targets passed"
