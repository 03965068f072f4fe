// VBOX_VM: polling and the lifecycle (start, pause, resume, stop, power-off,
// snapshots, a leftover VM).
#include "tests/vm/vbox_vm_fixture.h"

namespace {

using namespace vboxtest;

// ---------------------------------------------------------------------------
// poll

TEST_F(VboxVmTest, PollSetsTheFlagsOfEveryState) {
  struct CASE {
    const char* state;
    // Written as 1 and 0 to keep the table narrow. Being online is the rule and the exceptions are
    // the six states of a VM that has ended or crashed. suspended follows "paused" alone, so
    // teleportingpausedvm and deletingsnapshotlivepaused do not set it.
    bool online, saving, restoring, suspended, crashed;
  } cases[] = {
      {"running", 1, 0, 0, 0, 0},
      {"paused", 1, 0, 0, 1, 0},
      {"starting", 1, 0, 0, 0, 0},
      {"stopping", 1, 0, 0, 0, 0},
      {"saving", 1, 1, 0, 0, 0},
      {"restoring", 1, 0, 1, 0, 0},
      {"livesnapshotting", 1, 0, 0, 0, 0},
      {"deletingsnapshotlive", 1, 0, 0, 0, 0},
      {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0},
      {"onlinesnapshotting", 1, 0, 0, 0, 0},
      {"snapshotting", 1, 0, 0, 0, 0},
      {"restoringsnapshot", 1, 0, 0, 0, 0},
      {"deletingsnapshot", 1, 0, 0, 0, 0},
      {"settingup", 1, 0, 0, 0, 0},
      {"teleporting", 1, 0, 0, 0, 0},
      {"teleportingpausedvm", 1, 0, 0, 0, 0},
      {"teleportingin", 1, 0, 0, 0, 0},
      {"aborted", 0, 0, 0, 0, 1},
      {"aborted-saved", 0, 0, 0, 0, 1},
      {"gurumeditation", 0, 0, 0, 0, 1},
      {"poweroff", 0, 0, 0, 0, 0},
      {"saved", 0, 0, 0, 0, 0},
      {"teleported", 0, 0, 0, 0, 0},
      // A state of a newer version, or one spelt otherwise: taken as running.
      {"Running", 1, 0, 0, 0, 0},
      {"hibernating", 1, 0, 0, 0, 0},
  };
  // No VM is created: the rule set for each case answers showvminfo by itself, so it is enough to
  // attach the object and give it the name to ask for.
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.state);
    // Every flag starts opposite to what the state should give.
    vm.online = !c.online;
    vm.saving = !c.saving;
    vm.restoring = !c.restoring;
    vm.suspended = !c.suspended;
    vm.crashed = !c.crashed;
    // The inner \\n reaches the rule as a backslash and an n, which the simulator turns into a
    // line break; the last \n ends the rule itself. VMStateChangeTime is there because its name
    // also begins with VMState and must not be read as the state.
    sim_conf(std::string("on showvminfo: stdout name=\"orvex_t1\"\\nVMState=\"") + c.state +
             "\"\\nVMStateChangeTime=\"2026-12-22T04:10:00\"\\n\n");
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.online, c.online);
    EXPECT_EQ(vm.saving, c.saving);
    EXPECT_EQ(vm.restoring, c.restoring);
    EXPECT_EQ(vm.suspended, c.suspended);
    EXPECT_EQ(vm.crashed, c.crashed);
  }
  // One query for each of the 25 states: a poll that gets an answer must not ask a second time.
  EXPECT_TRUE(calls_starting(calls(), {"showvminfo", kVm, "--machinereadable"}).size() ==
              sizeof cases / sizeof cases[0]);
}

// showvminfo echoes the description (the result name) and the paths: a code
// there is data, not an error, or every poll would read as a locked session.
TEST_F(VboxVmTest, CodesEchoedInTheVmsDataAreNoErrors) {
  auto vm = make_vm();
  // 0x80bb0007 is the code for a locked session, which makes the command runner try again. If it
  // were searched for in the output of a successful command, this description alone would set off
  // retries.
  vm->vm_description = "wu_1 (0x80bb0007) VBOX_E_INVALID_OBJECT_STATE RPC_S_SERVER_UNAVAILABLE";
  ASSERT_EQ(vm->create_vm(), 0);
  // Makes sure that the code really is in the output; otherwise the checks below would pass
  // without testing anything.
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("(0x80bb0007)"),
            std::string::npos);
  EXPECT_EQ(vm->is_vm_registered(), 0);
  ASSERT_EQ(vm->start(), 0);
  EXPECT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->online);
}

TEST_F(VboxVmTest, PollLogsStateChangesOnlyWhenAsked) {
  // last_vm_state lives outside the VBOX_VM object and keeps its value between tests, so it is
  // given a known value before the first poll.
  last_vm_state = "poweroff";
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  auto state = [&](const char* s) {
    sim_conf(std::string("on showvminfo: stdout VMState=\"") + s + "\"\\n\n");
  };
  // The steps build on each other through last_vm_state and cannot be reordered. A quiet poll does
  // not update it: after the first step it is still "poweroff", so the logged poll that follows
  // reports the change from 'poweroff' to 'running'.
  struct STEP {
    const char* state;
    bool log_state;
    // The two kinds of message repeat differently. The line about leaving the running state comes
    // with every logged poll while the VM is 'saved', but a change of state is logged once.
    std::vector<const char*> lines;  // exactly these lines, in order
    const char* last_state_after;
  } steps[] = {
      {"running", false, {}, "poweroff"},
      {"running",
       true,
       {"VM state change detected. (old = 'poweroff', new = 'running')"},
       "running"},
      {"running", true, {}, "running"},
      {"saved", false, {}, "running"},
      {"saved",
       true,
       {"VM is no longer is a running state. It is in 'saved'.",
        "VM state change detected. (old = 'running', new = 'saved')"},
       "saved"},
      {"saved", true, {"VM is no longer is a running state. It is in 'saved'."}, "saved"},
      // A state unknown to the table: said once while it lasts.
      {"hibernating", false, {}, "saved"},
      {"hibernating",
       true,
       {"NOTE: VirtualBox reports the VM in a state unknown to this wrapper ('hibernating'); it "
        "is taken to be running until a known state follows.",
        "VM state change detected. (old = 'saved', new = 'hibernating')"},
       "hibernating"},
      {"hibernating", true, {}, "hibernating"},
      {"running",
       true,
       {"VM state change detected. (old = 'hibernating', new = 'running')"},
       "running"},
      {"hibernating",
       true,
       {"NOTE: VirtualBox reports the VM in a state unknown to this wrapper ('hibernating'); it "
        "is taken to be running until a known state follows.",
        "VM state change detected. (old = 'running', new = 'hibernating')"},
       "hibernating"},
  };
  for (const STEP& s : steps) {
    SCOPED_TRACE(std::string(s.state) + (s.log_state ? " logged" : " quiet"));
    state(s.state);
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.poll(s.log_state), 0);
      err = cap.text();
    }
    std::string expected;
    for (const char* l : s.lines) expected += std::string(l) + "\n";
    // Each log line is "<time> (<pid>): <message>".
    std::string messages;
    // Takes the prefix off each line. For "10:00:00 (42): VM saved" the search finds the closing
    // bracket, and skipping the three characters "): " leaves "VM saved". A line without this mark
    // is kept whole, so unexpected output makes the comparison fail instead of vanishing.
    for (size_t p = 0; p < err.size();) {
      size_t eol = err.find('\n', p);
      std::string line = err.substr(p, eol - p);
      size_t colon = line.find("): ");
      messages += (colon == std::string::npos ? line : line.substr(colon + 3)) + "\n";
      p = eol == std::string::npos ? err.size() : eol + 1;
    }
    // The joined text must match exactly, so a step with no lines demands that the poll logs
    // nothing.
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(last_vm_state, s.last_state_after);
  }
}

// A VM process that has gone away is reported on every poll, whatever
// VirtualBox says; a process that is there is not.
TEST_F(VboxVmTest, PollReportsAVmProcessThatIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child ends at once. Its only purpose is to supply a process id that was real and is now
  // gone.
  if (child == 0) _exit(0);
  // The child must be reaped: as a zombie it would still count as an existing process, and the
  // poll would have nothing to report.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  sim_conf("on showvminfo: stdout VMState=\"running\"\\n\n");
  const char kGone[] = "Status Report: virtualbox/vboxheadless is no longer running.";
  struct CASE {
    int pid;
    // A dead process gives the message and a live one, this test itself, does not. A pid of 0
    // means that no process is known yet, which must not be mistaken for one that has gone.
    ARGS lines;
  } cases[] = {{child, {kGone}}, {getpid(), {}}, {0, {}}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.pid);
    vm.vm_pid = c.pid;
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.poll(false), 0);
      err = cap.text();
    }
    EXPECT_EQ(vmtest::log_messages(err), c.lines);
    // The flag follows the state that VirtualBox reports; the missing process is only logged and
    // does not take the VM offline.
    EXPECT_TRUE(vm.online);
  }
}

TEST_F(VboxVmTest, PollWithoutAStateKeepsTheFlags) {
  last_vm_state = "poweroff";
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  // Set to values that differ from a fresh object's, so that a poll which resets the flags on
  // failure would be noticed.
  vm.online = true;
  vm.suspended = true;
  // An unknown VM (the command fails) and an answer without a state line.
  EXPECT_EQ(vm.poll(true), ERR_EXEC);
  // The answer comes back without an error but has only VMStateChangeTime. Taking that line for
  // the state would wrongly make the poll succeed.
  sim_conf("on showvminfo: stdout name=\"orvex_t1\"\\nVMStateChangeTime=\"x\"\\n\n");
  EXPECT_EQ(vm.poll(true), ERR_EXEC);
  EXPECT_TRUE(vm.online);
  EXPECT_TRUE(vm.suspended);
  EXPECT_EQ(last_vm_state, "poweroff");
  // The state poll is never traced.
  EXPECT_EQ(access((slot + "/vbox_trace.txt").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(VboxVmTest, StartPauseResumeAndPowerOff) {
  write_all(root + "/guest.txt", "0 cpu 0.5\n");
  sim_conf("guest_script " + root + "/guest.txt\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->start(), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"startvm", kVm, "--type", "headless"}));
  ASSERT_GT(vm->vm_pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists, so this shows that the pid
  // read at the start belongs to a real process.
  EXPECT_EQ(kill(vm->vm_pid, 0), 0);
  EXPECT_EQ(count_of(err, "Starting VM. (orvex_t1, slot#3)\n"), 1) << err;
  EXPECT_EQ(
      count_of(err, "Successfully started VM. (PID = '" + std::to_string(vm->vm_pid) + "')\n"), 1)
      << err;

  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->online);
  // The poll also brings in the VM's own log, and the process id found there must be the one that
  // start() stored.
  EXPECT_NE(vm->vm_log.find("Process ID: " + std::to_string(vm->vm_pid)), std::string::npos);

  ASSERT_EQ(vm->pause(), 0);
  // pause() and resume() set the flag themselves. The poll after each then checks it against the
  // state that VirtualBox reports.
  EXPECT_TRUE(vm->suspended);
  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->suspended);
  EXPECT_TRUE(vm->online);
  ASSERT_EQ(vm->resume(), 0);
  EXPECT_FALSE(vm->suspended);
  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_FALSE(vm->suspended);

  // The guest burns CPU; the reported time never goes back.
  EXPECT_TRUE(wait_until([&] { return vm->query_vm_cpu_time() > 0.1; }, kGenerousWait, 0.1));
  double t1 = vm->query_vm_cpu_time();
  EXPECT_GT(t1, 0.1);
  // Raises the last reported value far above what the process has used. The query must then return
  // the stored value, as with t1 + 1000 here, since the time given to the client may not shrink.
  vm->current_cpu_time = t1 + 1000;
  EXPECT_EQ(vm->query_vm_cpu_time(), t1 + 1000);

  // Kept in a local variable so that the process can still be looked for afterwards, whatever
  // poweroff() does to vm_pid.
  int pid = vm->vm_pid;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->poweroff(), 0);
    err = cap.text();
  }
  EXPECT_FALSE(vm->online);
  EXPECT_EQ(count_of(err, "Powering off VM.\n"), 1) << err;
  EXPECT_EQ(count_of(err, "Successfully stopped VM.\n"), 1) << err;
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  // VirtualBox may report the VM as off a little before its process has ended, so this is waited
  // for and not checked once.
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }));
}

TEST_F(VboxVmTest, StopSavesTheStateAndStartResumesIt) {
  auto vm = running_vm();
  ASSERT_EQ(vm->stop(), 0);
  EXPECT_FALSE(vm->online);
  EXPECT_FALSE(vm->saving);
  // Asked of VirtualBox directly, because offline flags alone would look the same after a
  // power-off, which would lose the guest's state.
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"saved\""),
            std::string::npos);
  // Without headless the start command carries no --type option. The record is cleared first, so
  // that the start made by running_vm is not counted.
  vm->headless = false;
  clear_calls();
  ASSERT_EQ(vm->start(), 0);
  EXPECT_TRUE(has_call(calls(), {"startvm", kVm}));
}

TEST_F(VboxVmTest, StopOrPowerOffOfAnOfflineVmAsksVirtualBoxOnly) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  for (bool save : {true, false}) {
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      // No VM of this name exists, yet both calls return 0: there is nothing to stop, and that is
      // no failure.
      EXPECT_EQ(save ? vm.stop() : vm.poweroff(), 0);
      err = cap.text();
    }
    EXPECT_EQ(count_of(err, save ? "Stopping VM.\n" : "Powering off VM.\n"), 1);
  }
  // Every recorded call is a state query. Offline flags are not trusted blindly, but with no
  // running VM found, no controlvm command may follow.
  EXPECT_EQ(calls().size(), calls_starting(calls(), {"showvminfo", kVm}).size());
  EXPECT_TRUE(calls_starting(calls(), {"controlvm"}).empty());
}

// The flags say offline, but the VM runs: its start gave up waiting for the
// process id. VirtualBox is asked, and the VM is powered off all the same.
TEST_F(VboxVmTest, PowerOffActsOnARunningVmTheFlagsMissed) {
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  sim_conf("on startvm: no-pid\n");
  // A single try keeps the test short, since the process id will not turn up however often the log
  // is read.
  vm->start_pid_tries = 1;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), ERR_TIMEOUT);
  }
  // The point of the set-up: the flag says offline while VirtualBox, asked in the next statement,
  // says running.
  ASSERT_FALSE(vm->online);
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"running\""),
            std::string::npos);
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    // With offline flags and no process id the only way to learn of the VM is to ask VirtualBox,
    // and the power-off has to go through controlvm because there is no pid to kill.
    EXPECT_EQ(vm->poweroff(), 0);
  }
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"poweroff\""),
            std::string::npos);
}

TEST_F(VboxVmTest, AVmThatIgnoresStopOrPowerOffIsKilled) {
  struct CASE {
    bool save;
    // ignore lets the command succeed while the VM carries on, so waiting for the state runs into
    // the timeout; fail makes the command itself return an error. Both have to end in the process
    // being killed.
    const char* rule;
    const char* did_not;
  } cases[] = {
      {true, "on controlvm savestate: ignore\n", "VM did not stop when requested.\n"},
      {false, "on controlvm poweroff: ignore\n", "VM did not power off when requested.\n"},
      {false, "on controlvm poweroff: fail 0x80004005\n", "VM did not power off when requested.\n"},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.rule);
    fresh_slot("kill" + std::to_string(n++));
    prepare_slot();
    auto vm = running_vm();
    // Shortens the wait for a VM that will not stop, so that each case takes seconds.
    vm->stop_timeout = 1.5;
    int pid = vm->vm_pid;
    // Set after running_vm, so that the VM is started undisturbed and the rule affects the stop
    // alone.
    sim_conf(c.rule);
    std::string err;
    double t0 = dtime();
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      // The result is 0 even though the command had no effect, because killing the process reaches
      // the same end.
      EXPECT_EQ(c.save ? vm->stop() : vm->poweroff(), 0);
      err = cap.text();
    }
    // A loose upper bound: it allows for retries and a slow machine, but fails if the short
    // stop_timeout is not heeded.
    EXPECT_LT(dtime() - t0, 20.0);
    EXPECT_EQ(count_of(err, c.did_not), 1) << err;
    EXPECT_EQ(count_of(err, "VM was successfully terminated.\n"), 1) << err;
    EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process still there";
  }
}

// A VM in guru meditation counts as crashed, not online, but its process
// still holds the VM's session: until it is powered off, nothing of the VM
// can be removed from VirtualBox.
TEST_F(VboxVmTest, CleanupOfAVmInGuruMeditationPowersItOffAndRemovesIt) {
  auto vm = vm_in_guru_meditation(2);
  ASSERT_TRUE(vm->crashed);
  int pid = vm->vm_pid;
  vm->cleanup();
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  // cleanup() returns no result to check, so its success is read from VirtualBox: the VM is no
  // longer registered and its image no longer in the list of disks.
  EXPECT_EQ(vm->is_vm_registered(), ERR_NOT_FOUND);
  EXPECT_EQ(vbm_output({"list", "hdds"}).find("vm_image.vdi"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process still there";
}

// unregistervm refused while VBoxSVC finishes with the VM's session is asked
// again; a VM that stays registered all the same is said plainly.
TEST_F(VboxVmTest, CleanupAsksAgainForUnregistervmAndSaysWhenTheVmStays) {
  struct CASE {
    const char* rule;
    // How often unregistervm is sent. With two failures the third attempt succeeds; with a lasting
    // failure the first attempt and five more make six.
    size_t attempts;
    bool stays;
  } cases[] = {
      {"on unregistervm: fail 0x80070005 times 2\n", 3, false},
      {"on unregistervm: fail 0x80bb0007 The object is not ready\n", 6, true},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.rule);
    fresh_slot("unreg" + std::to_string(n++));
    prepare_slot();
    auto vm = make_vm();
    ASSERT_EQ(vm->create_vm(), 0);
    sim_conf(c.rule);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      vm->cleanup();
      err = cap.text();
    }
    EXPECT_EQ(calls_starting(calls(), {"unregistervm", kVm, "--delete"}).size(), c.attempts);
    // The rule is lifted before the registration is checked, so that the answer shows the real
    // state of the VM.
    sim_conf("");
    EXPECT_EQ(vm->is_vm_registered() == 0, c.stays);
    EXPECT_EQ(
        count_of(err, "ERROR: VM 'orvex_t1' is still registered in VirtualBox after clean-up."),
        c.stays ? 1 : 0)
        << err;
  }
}

TEST_F(VboxVmTest, StartFailures) {
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  // A failing startvm is not retried.
  sim_conf("on startvm: fail 0x80004005\n");
  clear_calls();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), static_cast<int>(0x80004005u));
    err = cap.text();
  }
  // A single attempt, unlike the six that a failing storagectl gets in create_vm. The failure is
  // handed straight back to the caller.
  EXPECT_EQ(calls_starting(calls(), {"startvm"}).size(), 1u);
  EXPECT_EQ(count_of(err, "VM failed to start.\n"), 1);
  // A VM whose process id never shows up in its log.
  sim_conf("on startvm: no-pid\n");
  // Two looks at the log are enough, because under this rule the process id is never written
  // there.
  vm->start_pid_tries = 2;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), ERR_TIMEOUT);
    err = cap.text();
  }
  // A start that timed out must leave 0 in vm_pid, so that later code does not take a stale number
  // for the VM's process.
  EXPECT_EQ(vm->vm_pid, 0);
  EXPECT_EQ(count_of(err, "VM failed to start.\n"), 1);
}

TEST_F(VboxVmTest, SnapshotsKeepOnlyTheCurrentOne) {
  auto vm = running_vm();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    // The name is made from the elapsed time with its fraction cut off, not rounded: 3600.7 gives
    // orvex_3600.
    ASSERT_EQ(vm->take_snapshot(3600.7), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "take", "orvex_3600"}));
  // The VM is paused for the snapshot, and a successful one must let it run again.
  EXPECT_FALSE(vm->suspended);
  EXPECT_EQ(count_of(err, "Creating new snapshot for VM.\n"), 1);
  EXPECT_EQ(count_of(err, "Checkpoint completed.\n"), 1);
  EXPECT_EQ(count_of(err, "Deleting stale snapshot.\n"), 0);
  EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_3600"});

  // Older snapshots left by an earlier run (two of them) go too.
  ASSERT_EQ(vm->take_snapshot(4000), 0);
  // With checkpoints disabled take_snapshot returns 0 and takes none, so nothing named orvex_4500
  // appears and orvex_4000 stays the current one.
  vm->job.disable_automatic_checkpoints = true;
  EXPECT_EQ(vm->take_snapshot(4500), 0);
  vm->job.disable_automatic_checkpoints = false;
  clear_calls();
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->take_snapshot(7200.2), 0);
    err = cap.text();
  }
  EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_7200"});
  // One deletion is enough: orvex_3600 already went when orvex_4000 was taken, so orvex_4000 is
  // the only one left to remove.
  EXPECT_EQ(calls_starting(calls(), {"snapshot", kVm, "delete"}).size(), 1u);
  EXPECT_EQ(count_of(err, "Deleting stale snapshot.\n"), 1);

  // delete_all removes the current one as well.
  ASSERT_EQ(vm->delete_stale_snapshots(true), 0);
  EXPECT_NE(vbm_output({"snapshot", kVm, "list"}).find("does not have any snapshots"),
            std::string::npos);
  // With no snapshot left there is nothing to delete, and that counts as success.
  EXPECT_EQ(vm->delete_stale_snapshots(false), 0);
}

TEST_F(VboxVmTest, AFailedSnapshotLeavesTheVmPaused) {
  auto vm = running_vm();
  sim_conf("on snapshot take: fail 0x80004005\n");
  EXPECT_EQ(vm->take_snapshot(600), static_cast<int>(0x80004005u));
  // take_snapshot returns as soon as the snapshot fails and does not resume the VM, so a caller
  // that wants to carry on has to call resume() itself.
  EXPECT_TRUE(vm->suspended);
  EXPECT_TRUE(calls_starting(calls(), {"controlvm", kVm, "resume"}).empty());
}

TEST_F(VboxVmTest, RestoreReturnsToTheCurrentSnapshot) {
  auto vm = running_vm();
  ASSERT_EQ(vm->take_snapshot(600), 0);
  // The VM is powered off first, because VirtualBox does not restore a snapshot into a running VM.
  ASSERT_EQ(vm->poweroff(), 0);
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->restore_snapshot(), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "restorecurrent"}));
  EXPECT_EQ(count_of(err, "Restore from previously saved snapshot.\n"), 1);
  EXPECT_EQ(count_of(err, "Restore completed.\n"), 1);

  vm->job.disable_automatic_checkpoints = true;
  clear_calls();
  // With checkpoints disabled the restore is a success that sends no command at all, although a
  // snapshot does exist.
  EXPECT_EQ(vm->restore_snapshot(), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(VboxVmTest, DeregisterClosesTheMediaOfTheJob) {
  struct CASE {
    const char* name;
    bool delete_media, iso, cache, floppy;
    // The closemedium calls that must follow the removal of the VM, and no others may occur. A
    // trailing --delete also removes the file.
    std::vector<ARGS> closes;
    ARGS media_lines;
  } cases[] = {
      {"disk, deleting",
       true,
       false,
       false,
       false,
       {{"closemedium", "disk", "{slot}/vm_image.vdi", "--delete"}},
       {"Removing virtual disk drive from VirtualBox."}},
      {"disk with floppy, keeping",
       false,
       false,
       false,
       true,
       {{"closemedium", "disk", "{slot}/vm_image.vdi"},
        {"closemedium", "floppy", "{slot}/vm_floppy.img"}},
       {"Removing virtual disk drive from VirtualBox.",
        "Removing virtual floppy disk from VirtualBox."}},
      {"ISO and cache, keeping",
       false,
       true,
       true,
       false,
       {{"closemedium", "dvd", "{slot}/vm_isocontext.iso"},
        {"closemedium", "disk", "{slot}/vm_cache.vdi"}},
       {"Removing virtual ISO 9660 disk from VirtualBox.",
        "Removing virtual cache disk from VirtualBox."}},
      {"ISO and cache, deleting",
       true,
       true,
       true,
       false,
       {{"closemedium", "dvd", "{slot}/vm_isocontext.iso", "--delete"},
        {"closemedium", "disk", "{slot}/vm_cache.vdi", "--delete"}},
       {"Removing virtual ISO 9660 disk from VirtualBox.",
        "Removing virtual cache disk from VirtualBox."}},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot("dereg" + std::to_string(n++));
    prepare_slot();
    auto vm = make_vm();
    vm->job.enable_isocontextualization = c.iso;
    vm->job.enable_cache_disk = c.cache;
    vm->job.enable_floppyio = c.floppy;
    ASSERT_EQ(vm->create_vm(), 0);
    ASSERT_EQ(vm->start(), 0);
    // Taken so that there is a snapshot to delete; without one that step would have neither a
    // deletion nor a log line.
    ASSERT_EQ(vm->take_snapshot(600), 0);
    ASSERT_EQ(vm->poweroff(), 0);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm->deregister_vm(c.delete_media), 0);
      err = cap.text();
    }
    ARGS lines = {"Deregistering VM. (orvex_t1, slot#3)", "Deleting stale snapshot.",
                  "Removing network bandwidth throttle group from VM.",
                  "Removing storage controller(s) from VM.", "Removing VM from VirtualBox."};
    lines.insert(lines.end(), c.media_lines.begin(), c.media_lines.end());
    EXPECT_EQ(vmtest::log_messages(err), lines);
    std::vector<CALL> got = calls();
    // The order goes from the inside out: snapshots, bandwidth group, controllers, the VM, and
    // last the media. A medium cannot be closed while a registered VM or a snapshot still uses it.
    std::vector<ARGS> want = {{"snapshot", kVm, "list"},
                              {"bandwidthctl", kVm, "remove", std::string(kVm) + "_net"},
                              {"storagectl", kVm, "--name", "Hard Disk Controller", "--remove"}};
    if (c.floppy) want.push_back({"storagectl", kVm, "--name", "Floppy Controller", "--remove"});
    // --delete is passed even when the media are to be kept. It also deletes disks that are still
    // attached, so the controllers have to be removed beforehand or the task's image would be
    // lost.
    want.push_back({"unregistervm", kVm, "--delete"});
    for (const ARGS& a : c.closes) want.push_back(expand(a, *vm));
    EXPECT_TRUE(in_order(got, want));
    EXPECT_EQ(calls_starting(got, {"closemedium"}).size(), c.closes.size());
    EXPECT_EQ(calls_starting(got, {"snapshot", kVm, "delete"}).size(), 1u);
    EXPECT_EQ(vm->is_vm_registered(), ERR_NOT_FOUND);
    // Without deletion the task's images stay for a later run.
    const char* image = c.iso ? "/vm_cache.vdi" : "/vm_image.vdi";
    EXPECT_EQ(access((slot + image).c_str(), F_OK) == 0, !c.delete_media) << image;
  }
}

TEST_F(VboxVmTest, RemoveStaleRegistrationOfADiskUsedByAnotherVm) {
  // An earlier task of this slot left its VM registered with our disk.
  auto old_vm = make_vm("orvex_old");
  ASSERT_EQ(old_vm->create_vm(), 0);
  std::string info = vbm_output({"showvminfo", "orvex_old", "--machinereadable"});
  size_t u = info.find("UUID=\"");
  ASSERT_NE(u, std::string::npos);
  // u + 6 skips the six characters of UUID=" and the length runs up to the closing quote. With u
  // at 20 and the quote at 62 that is 62 - 20 - 6 = 36 characters, the length of a UUID.
  std::string old_uuid = info.substr(u + 6, info.find('"', u + 6) - u - 6);

  auto vm = make_vm();
  EXPECT_TRUE(vm->is_disk_registered());
  clear_calls();
  EXPECT_EQ(vm->remove_stale_registration(), 0);
  // The VM to remove is known by its UUID alone, as read from the disk's information, so vm_target
  // is pointed at it and the commands act on the old VM rather than on one named orvex_t1.
  EXPECT_EQ(vm->vm_target, old_uuid);
  std::vector<CALL> got = calls();
  // The old VM has to be unregistered before the disk is closed, since a medium in use cannot be
  // closed. The close comes without --delete, because the new task needs the image.
  EXPECT_TRUE(in_order(got, {{"showhdinfo", slot + "/vm_image.vdi"},
                             {"unregistervm", old_uuid, "--delete"},
                             {"closemedium", "disk", slot + "/vm_image.vdi"}}));
  EXPECT_EQ(calls_starting(got, {"closemedium"}).size(), 1u);
  EXPECT_EQ(access((slot + "/vm_image.vdi").c_str(), F_OK), 0);
  EXPECT_EQ(vbm_output({"list", "vms"}).find("orvex_old"), std::string::npos);

  // Now the disk is free and the task's own VM can be built on it.
  EXPECT_EQ(vbm_output({"showhdinfo", slot + "/vm_image.vdi"}).find("In use by VMs"),
            std::string::npos);
  // Works even though vm_target still held the old UUID, since create_vm addresses the new VM by
  // its own name.
  EXPECT_EQ(vm->create_vm(), 0);
}

TEST_F(VboxVmTest, RemoveStaleRegistrationOfAnUnattachedDiskClosesTheMedia) {
  vbm_output({"showhdinfo", slot + "/vm_image.vdi"});  // VirtualBox now knows the file
  auto vm = make_vm();
  // Floppy and ISO are switched on so that their media are closed too. Neither file has been
  // attached to anything, and the call must return 0 all the same.
  vm->job.enable_floppyio = true;
  vm->job.enable_isocontextualization = true;
  ASSERT_TRUE(vm->is_disk_registered());
  clear_calls();
  EXPECT_EQ(vm->remove_stale_registration(), 0);
  // The disk image is closed even though the job uses an ISO, unlike in deregister_vm, which
  // closes the ISO and the cache disk for such a job.
  EXPECT_TRUE(in_order(calls(), {{"showhdinfo", slot + "/vm_image.vdi"},
                                 {"closemedium", "disk", slot + "/vm_image.vdi"},
                                 {"closemedium", "floppy", slot + "/vm_floppy.img"},
                                 {"closemedium", "dvd", slot + "/vm_isocontext.iso"}}));
  EXPECT_TRUE(calls_starting(calls(), {"unregistervm"}).empty());
}

// ---------------------------------------------------------------------------
// run against the stand-in

TEST_F(VboxVmTest, RunCreatesRegistersAndStarts) {
  {
    auto vm = make_vm();
    ASSERT_EQ(vm->run(false), 0);
    EXPECT_TRUE(has_call(calls(), {"startvm", kVm, "--type", "headless"}));
    EXPECT_FALSE(calls_starting(calls(), {"createvm"}).empty());
    ASSERT_EQ(vm->take_snapshot(600), 0);
    ASSERT_EQ(vm->poweroff(), 0);
  }
  // Unregistered but its settings are still in the slot: registered again,
  // restored, started.
  vbm_output({"unregistervm", kVm});
  clear_calls();
  // A new object, as in a new run of the wrapper: it has to find out from VirtualBox and the slot
  // what the first one left behind.
  auto vm = make_vm();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->run(true), 0);
    err = cap.text();
  }
  EXPECT_EQ(count_of(err, "Register VM. (orvex_t1, slot#3)\n"), 1) << err;
  EXPECT_EQ(count_of(err, "Create VM."), 0) << err;
  std::vector<CALL> got = calls();
  // The VM must be registered before its snapshot can be restored, and restored before it is
  // started. The settings file lies in slot/name/name.vbox because createvm was given the slot as
  // its base folder.
  EXPECT_TRUE(in_order(got, {{"showvminfo", kVm, "--machinereadable"},
                             {"registervm", slot + "/" + kVm + "/" + kVm + ".vbox"},
                             {"snapshot", kVm, "restorecurrent"},
                             {"startvm", kVm, "--type", "headless"}}));
  EXPECT_TRUE(calls_starting(got, {"createvm"}).empty());
  EXPECT_GT(vm->vm_pid, 0);
}

TEST_F(VboxVmTest, RunWithRegisterOnlyLeavesTheVmStopped) {
  auto vm = make_vm();
  vm->register_only = true;
  // A result of its own, not 0, so that the caller can tell a VM that was deliberately left
  // stopped from one that has started.
  EXPECT_EQ(vm->run(false), ERR_VM_REGISTERED_ONLY);
  EXPECT_TRUE(calls_starting(calls(), {"startvm"}).empty());
  EXPECT_EQ(vm->is_vm_registered(), 0);
}

// A new wrapper run finds the VM of an earlier one still running, or left in
// guru meditation (its process still holds the session, so it cannot be
// restored or started until powered off): powered off, then started anew.
TEST_F(VboxVmTest, RunPowersOffALeftoverVmOrGivesUp) {
  // Declared outside the loop, because the VM started in the last pass is still needed for the
  // power-off failure further down.
  std::unique_ptr<vboxmanage::VBOX_VM> vm;
  for (bool guru : {false, true}) {
    SCOPED_TRACE(guru ? "in guru meditation" : "running");
    fresh_slot(guru ? "guru" : "running");
    prepare_slot();
    // The first object is left without stopping its VM, which is what a wrapper that died would
    // leave behind.
    auto first = guru ? vm_in_guru_meditation(3) : running_vm();
    ASSERT_EQ(first->crashed, guru);
    int leftover = first->vm_pid;
    sim_conf("");
    vm = make_vm();
    clear_calls();
    EXPECT_EQ(vm->run(false), 0);
    EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
    EXPECT_GT(vm->vm_pid, 0);
    // A different pid proves that the VM was started anew and that the run did not simply take
    // over the old process.
    EXPECT_NE(vm->vm_pid, leftover);
    ASSERT_EQ(vm->poll(false), 0);
    EXPECT_TRUE(vm->online);
  }

  // When it cannot be powered off (and its process is not known yet), the
  // run ends with ERR_NOT_EXITED and nothing is killed blindly.
  sim_conf("on controlvm poweroff: fail 0x80004005\n");
  auto again = make_vm();
  EXPECT_EQ(again->run(false), ERR_NOT_EXITED);
  // The new object never learnt the pid, so it could not fall back on killing the process, and the
  // VM must still be alive.
  EXPECT_EQ(kill(vm->vm_pid, 0), 0);
  // The VM this case leaves running is ended here, not left to race the
  // removal of its folders.
  sim_conf("");
  // Uses the object that started the VM, which has its pid, and needs the failing rule to be
  // lifted first.
  EXPECT_EQ(vm->poweroff(), 0);
  EXPECT_TRUE(wait_until([&] { return kill(vm->vm_pid, 0) != 0; }));
}

TEST_F(VboxVmTest, RunTurnsAHungRegistrationQueryIntoARecoverableFailure) {
  // Puts a short limit on each VBoxManage command, so that the hanging query is cut off long
  // before its 30 are over.
  setenv("TANQUIL_VBM_TIMEOUT", "1", 1);
  sim_conf("on showvminfo: hang 30\n");
  auto vm = make_vm();
  clear_calls();
  // A query that got no answer says nothing about whether the VM is registered. The run therefore
  // ends with an error that allows another try, and does not go on to create a VM that may already
  // exist.
  EXPECT_EQ(vm->run(false), ERR_RECOVERABLE);
  EXPECT_TRUE(calls_starting(calls(), {"createvm"}).empty());
  // The environment belongs to the whole test process, so the limit has to be taken away again or
  // later tests would run with it. The checks above are EXPECTs, which let this line be reached
  // even when they fail.
  unsetenv("TANQUIL_VBM_TIMEOUT");
}

}  // namespace
