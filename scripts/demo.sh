#!/usr/bin/env bash
# The main job: builds tanquil and the two stand-ins if needed, then runs the
# example job of examples/demo in a fresh temporary slot under the client
# stand-in, with the hypervisor stand-in as VBoxManage and a VirtualBox user
# home of its own. The client shows its live progress line; at the end the
# script prints the exit status and where the slot is.
# TQ_DEMO_TIMEOUT (seconds, default 120) bounds the run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh || exit 1
build=build/native
echo "=== building tanquil and the stand-ins ($build)"
if ! cmake --preset native >/dev/null || \
   ! cmake --build --preset native -j "$(nproc)" \
       --target tanquil VBoxManage tq_vmprocess tq_client >"$build.demo.log" 2>&1; then
  grep -E 'error|Error' "$build.demo.log" | head -20
  echo "build failed; full log in $build.demo.log"
  exit 1
fi
demo=$root/examples/demo
work=$(mktemp -d /tmp/tanquil-demo.XXXXXX)
slot=$work/slot
vbox_home=$work/vbox
mkdir -p "$vbox_home"
echo "=== running the example job in $slot"
"$root/$build/bin/tq_client" --slot "$slot" --job "$demo/job" \
  --settings "$demo/settings.txt" --schedule "$demo/schedule.txt" \
  --path-prepend "$root/$build/sim/bin" \
  --env "VBOX_USER_HOME=$vbox_home" --env "TQ_VBOXSIM_GUEST_SCRIPT=$demo/guest.txt" \
  --timeout "${TQ_DEMO_TIMEOUT:-120}" --live --report "$work/report.json" --quiet \
  -- "$root/$build/driver/tanquil"
client_status=$?
echo
echo "=== last lines of $slot/stderr.txt"
tail -n 8 "$slot/stderr.txt" 2>/dev/null || echo "(none)"
report=$(cat "$work/report.json" 2>/dev/null)
outcome=$(sed -n 's/.*"outcome": "\([a-z_]*\)".*/\1/p' <<<"$report")
status=$(sed -n 's/^{"outcome": "[a-z_]*", "exit_status": \([-0-9a-z]*\).*/\1/p' <<<"$report")
echo "=== outcome: ${outcome:-unknown}; tanquil exit status: ${status:-unknown}"
[ -f "$slot/orvex_finish_called" ] && echo "=== orvex_finish_called: $(tr '\n' ' ' <"$slot/orvex_finish_called")"
echo "=== slot kept in $slot"
exit $client_status
