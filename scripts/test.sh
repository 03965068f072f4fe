#!/usr/bin/env bash
# Builds every target and runs the tests on each:
#   native (x86_64): all tests, with the real-guest scenarios under QEMU
#   (label e2e_qemu; at most TQ_QEMU_GUESTS, default 2, guests at once);
#   i386 (the deployment target): all tests but those scenarios and the
#   real-guest backend tests other than the disk and checkpoint ones;
#   asan (ASan+UBSan) and tsan: the unit tests (end-to-end scenarios excluded);
#   static-i386: the fully static release binary, checked to be static, 32-bit,
#   and to start (its start line in stderr.txt of an empty slot);
#   fuzz: the libFuzzer targets (fuzz/, clang), each run over its corpus and
#   then for TQ_FUZZ_SECONDS (default 20).
# TQ_PRESETS="native i386" limits the run to some of them; TQ_JOBS sets the
# build parallelism (default: the number of CPUs). Exits non-zero when any
# target fails to build or any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=${TQ_JOBS:-$(nproc)}
# Most tests wait on child processes and sleeps rather than burn CPU, so run
# more of them at once than there are CPUs.
test_jobs=${TQ_TEST_JOBS:-$((jobs * 2))}
presets=${TQ_PRESETS:-"native i386 asan tsan static-i386 fuzz"}
failed=()

build_preset() {
  local p=$1 log=build/$1.build.log
  mkdir -p build
  echo "=== $p: configure and build (log: $log)"
  if ! cmake --preset "$p" >"$log" 2>&1 || ! cmake --build --preset "$p" -j "$jobs" >>"$log" 2>&1; then
    grep -E 'error|Error|undefined reference' "$log" | head -40
    echo "--- last lines of $log:"
    tail -20 "$log"
    return 1
  fi
}

run_fuzz() {
  local log=build/fuzz.build.log
  mkdir -p build
  echo "=== fuzz: build (log: $log)"
  if ! TQ_JOBS=$jobs bash fuzz/build.sh >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -40
    return 1
  fi
  echo "=== fuzz: each target over its corpus plus ${TQ_FUZZ_SECONDS:-20} s"
  TQ_FUZZ_PARALLEL=$((jobs < 4 ? jobs : 4)) bash fuzz/run.sh
}

# Runs one build's tests; the names of those that failed are kept for the
# summary at the end, since only the end of a long CI log may be read.
failed_tests=()
run_ctest() {
  local p=$1 log=build/$1.test.log
  shift
  ctest --test-dir "build/$p" -j "$test_jobs" --output-on-failure "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    local t
    while IFS= read -r t; do failed_tests+=("$p: $t"); done \
      < <(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed 's/^[[:space:]]*//')
  fi
  return "$rc"
}

run_preset() {
  local p=$1
  if [ "$p" = fuzz ]; then
    run_fuzz
    return
  fi
  build_preset "$p" || return 1
  case $p in
    static-i386) check_static ;;
    native)
      echo "=== $p: all tests"
      run_ctest "$p" --timeout 1800 ;;
    i386)
      # The real-guest scenarios, and the real-guest backend tests but those
      # of disks and checkpoints, run on native only: each boots a guest
      # under emulation one after the other, the wrapper's part in them is
      # the same code, and so the whole run stays within an hour on two
      # cores. The disk and checkpoint ones stay here for the 32-bit build's
      # sizes and offsets of multi-gigabyte files.
      echo "=== $p: all tests but the real-guest scenarios and most real-guest backend tests"
      run_ctest "$p" --timeout 600 -LE e2e_qemu \
        -E '^qemu\.(QemuConfinementTest|QemuConsoleTest|QemuInterruptTest|QemuKitTest|QemuNetTest|QemuVmTest)\.' ;;
    *)
      echo "=== $p: unit tests"
      run_ctest "$p" --timeout 900 -LE 'e2e|qemu' ;;
  esac
}

check_static() {
  local bin=build/static-i386/driver/tanquil
  echo "=== static-i386: $(du -b "$bin" | cut -f1) bytes"
  file "$bin" | grep -q "statically linked" || { echo "not statically linked: $(file "$bin")"; return 1; }
  file "$bin" | grep -q "32-bit" || { echo "not a 32-bit binary: $(file "$bin")"; return 1; }
  local slot empty bin_path timeout_cmd
  bin_path=$(realpath "$bin")
  timeout_cmd=$(command -v timeout)
  slot=$(mktemp -d); empty=$(mktemp -d)
  # Standalone (no client, no init data), with nothing on PATH: it must still
  # get as far as its start line.
  (cd "$slot" && PATH="$empty" VBOX_USER_HOME="$empty/vbox" "$timeout_cmd" 120 "$bin_path" </dev/null >/dev/null 2>&1)
  if grep -q "tanquil (7.5.26163): starting" "$slot/stderr.txt" 2>/dev/null; then
    echo "static-i386: start line written; 1 passed, 0 failed"
    rm -rf "$slot" "$empty"
  else
    echo "static-i386: no start line in $slot/stderr.txt:"
    cat "$slot/stderr.txt" 2>/dev/null | head -20
    return 1
  fi
}

start=$(date +%s)
for p in $presets; do
  t0=$(date +%s)
  if ! run_preset "$p"; then failed+=("$p"); fi
  echo "=== $p: $(( $(date +%s) - t0 )) s"
done
# The benchmarks' short run, so that they keep working: it fails only when a
# figure cannot be produced, never on the figures' values.
case " $presets " in
  *" native "*)
    if [[ ! " ${failed[*]-} " =~ " native " ]]; then
      t0=$(date +%s)
      echo "=== bench: bench/run --quick"
      if ! python3 bench/run --quick --build-dir build/native; then failed+=("bench"); fi
      echo "=== bench: $(( $(date +%s) - t0 )) s"
    fi ;;
esac
echo "=== total $(( $(date +%s) - start )) s"
if ((${#failed[@]})); then
  for t in "${failed_tests[@]}"; do echo "FAILED test $t"; done
  echo "FAILED targets: ${failed[*]}"
  exit 1
fi
echo "all targets passed"
