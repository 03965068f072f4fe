#!/usr/bin/env bash
# The main job: builds tanquil and the client stand-in if needed, then runs
# the example job in a fresh temporary slot under the client stand-in.
#
#   scripts/demo.sh            the job of examples/demo/qemu on the real test
#                              guest (scripts/build-test-guest.sh) under QEMU
#   scripts/demo.sh --standin  the job of examples/demo against the hypervisor
#                              stand-in as VBoxManage, with a VirtualBox user
#                              home of its own
#
# The client shows its live progress line; the volunteer suspends and resumes
# the task; at the end the script prints what happened (state changes, the
# checkpoints, the finish), the exit status and where the slot is.
# TQ_DEMO_TIMEOUT (seconds, default 120 with the stand-in, 300 with QEMU)
# bounds the run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=qemu
case "${1:-}" in
  --standin) mode=standin ;;
  "") ;;
  *) echo "usage: $0 [--standin]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh || exit 1
build=build/native
targets="tanquil tq_client"
[ $mode = standin ] && targets="$targets VBoxManage tq_vmprocess"
echo "=== building $targets ($build)"
if ! cmake --preset native >/dev/null || \
   ! cmake --build --preset native -j "$(nproc)" --target $targets >"$build.demo.log" 2>&1; then
  grep -E 'error|Error' "$build.demo.log" | head -20
  echo "build failed; full log in $build.demo.log"
  exit 1
fi
work=$(mktemp -d /tmp/tanquil-demo.XXXXXX)
slot=$work/slot
start=$(date +%s)
if [ $mode = standin ]; then
  demo=$root/examples/demo
  vbox_home=$work/vbox
  mkdir -p "$vbox_home"
  echo "=== running the example job against the hypervisor stand-in in $slot"
  "$root/$build/bin/tq_client" --slot "$slot" --job "$demo/job" \
    --settings "$demo/settings.txt" --schedule "$demo/schedule.txt" \
    --path-prepend "$root/$build/sim/bin" \
    --env "VBOX_USER_HOME=$vbox_home" --env "TQ_VBOXSIM_GUEST_SCRIPT=$demo/guest.txt" \
    --timeout "${TQ_DEMO_TIMEOUT:-120}" --live --report "$work/report.json" --quiet \
    -- "$root/$build/driver/tanquil"
  client_status=$?
else
  demo=$root/examples/demo/qemu
  echo "=== building the test guest (build/guest)"
  if ! scripts/build-test-guest.sh build/guest >build/guest.demo.log 2>&1; then
    tail -20 build/guest.demo.log
    echo "building the test guest failed; full log in build/guest.demo.log"
    exit 1
  fi
  # The job folder: the example job with a copy of the guest's disk as its
  # image (linked: the client copies a link as a link). The client fixes
  # the wrapper's wait before its first checkpoint (random, up to ten
  # minutes, with a real client) at 18 s past the job's 5 s interval.
  cp -r "$demo/job" "$work/job"
  cp build/guest/test-guest.vdi "$work/test-guest.vdi"
  ln -s "$work/test-guest.vdi" "$work/job/vm_image.vdi"
  echo "=== running the example job on the test guest under QEMU in $slot"
  echo "    (the guest boots in about 10 s under emulation; then it works for 30 s"
  echo "    of its own time, with a 6 s suspension)"
  "$root/$build/bin/tq_client" --slot "$slot" --job "$work/job" \
    --settings "$demo/settings.txt" --schedule "$demo/schedule.txt" --checkpoint-offset 18 \
    --timeout "${TQ_DEMO_TIMEOUT:-300}" --live --report "$work/report.json" --quiet \
    -- "$root/$build/driver/tanquil"
  client_status=$?
fi
echo
echo "=== what happened (from $slot/stderr.txt)"
grep -E "Detected: (QEMU|VirtualBox)|Successfully started VM|Pausing VM|Resuming VM|state change detected|Creating new snapshot|Checkpoint completed|Reporting a trickle|Completion File Detected|Completion Message|Powering off VM|called orvex_finish|Guest Log: workunit: demo" \
  "$slot/stderr.txt" 2>/dev/null | sed 's/^/    /' || echo "(none)"
report=$(cat "$work/report.json" 2>/dev/null)
outcome=$(sed -n 's/.*"outcome": "\([a-z_]*\)".*/\1/p' <<<"$report")
status=$(sed -n 's/^{"outcome": "[a-z_]*", "exit_status": \([-0-9a-z]*\).*/\1/p' <<<"$report")
echo "=== outcome: ${outcome:-unknown}; tanquil exit status: ${status:-unknown}; $(( $(date +%s) - start )) s"
[ -f "$slot/orvex_finish_called" ] && echo "=== orvex_finish_called: $(tr '\n' ' ' <"$slot/orvex_finish_called")"
if [ $mode = qemu ]; then
  left=$(pgrep -f "qemu-system.*orvex_" | while read -r p; do
    [ "$(readlink "/proc/$p/cwd")" = "$slot" ] && echo "$p"; done)
  if [ -n "$left" ]; then echo "=== a QEMU process of the slot is still running: $left"; else echo "=== no QEMU process left"; fi
fi
echo "=== slot kept in $slot"
exit $client_status
