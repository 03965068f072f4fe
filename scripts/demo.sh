#!/usr/bin/env bash
# Builds tanquil and runs it in standalone mode (no ORVEX client) in a fresh
# temporary slot directory, with the hypervisor stand-in as its VBoxManage and
# a VirtualBox user home of its own, then shows the slot's stderr.txt, which
# is the log the client would return with the result.
# TQ_DEMO_TIMEOUT (seconds, default 120) bounds the run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh || exit 1
build=build/native
echo "=== building tanquil and the hypervisor stand-in ($build)"
if ! cmake --preset native >/dev/null || \
   ! cmake --build --preset native -j "$(nproc)" --target tanquil VBoxManage tq_vmprocess >"$build.demo.log" 2>&1; then
  grep -E 'error|Error' "$build.demo.log" | head -20
  echo "build failed; full log in $build.demo.log"
  exit 1
fi
slot=$(mktemp -d /tmp/tanquil-slot.XXXXXX)
vbox_home=$(mktemp -d /tmp/tanquil-vbox.XXXXXX)
echo "=== running tanquil in $slot"
status=0
(cd "$slot" && PATH="$root/$build/sim/bin:$PATH" VBOX_USER_HOME="$vbox_home" \
   timeout "${TQ_DEMO_TIMEOUT:-120}" "$root/$build/driver/tanquil" </dev/null) || status=$?
echo "=== $slot/stderr.txt"
cat "$slot/stderr.txt" 2>/dev/null || echo "(none)"
echo "=== tanquil exit status: $status; slot kept in $slot"
