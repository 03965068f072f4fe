// The monitoring loop, one pass at a time, against a scripted VM and a
// recording runtime with a simulated clock: every exit of the loop, the
// accounting of elapsed time, suspension, checkpoints and preferences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/full_fs.h"
#include "driver/channels.h"
#include "driver/wrapper.h"
#include "driver_test_util.h"

namespace {

using driver_test::FakeRuntime;
using driver_test::file_exists;
using driver_test::read_all;
using driver_test::ScratchSlot;
using driver_test::ScriptedVm;
using driver_test::TASK_END;
using driver_test::write_file;

// A slot, a runtime, a VM and the driver state, with the slot as the
// working directory.
struct World {
  // Relative names such as "shared" work here because the slot member is already made and is the
  // working directory by the time this body runs. A constructor cannot use ASSERT, so a failed
  // set-up is kept in ok for the test to check before it runs a pass.
  World() {
    ok = slot.ok() && mkdir("shared", 0755) == 0;
    // The scripted VM reaches the simulated clock through this pointer, which is how a slow poll
    // can cost time. It points into this same object, so a World is built in place or on the heap
    // and must not be copied or moved.
    vm.rt = &rt;
    vm.online = true;
    // This is not a member of World, so its value would carry over from the test before. Elapsed
    // time starts again at 0 in a new World, and the periodic trickle is timed from here.
    last_trickle_time = 0;
  }
  // Runs passes until the task ends or `max` passes have run.
  std::optional<TASK_END> run_passes(int max) {
    // A TASK_END leaves by exception and is handed back as a value; nullopt means that all `max`
    // passes ran and the task goes on. The state, VM and runtime stay as the last pass left them,
    // so a test can call this again to continue the same run.
    for (int i = 0; i < max; ++i) {
      try {
        monitor_pass(st, vm, rt);
      } catch (const TASK_END& end) {
        return end;
      }
    }
    return std::nullopt;
  }
  // Declared before the other members and so made first and destroyed last: the directory outlives
  // the runtime, VM and state that are used in it.
  ScratchSlot slot;
  bool ok = false;
  FakeRuntime rt;
  ScriptedVm vm;
  WRAPPER_STATE st;
};

// Inheriting from World lets the test bodies name vm, rt, st and slot directly. Tests that need a
// new set for each table row make their own World objects instead, some of them in this fixture
// too.
class MonitorPassTest : public ::testing::Test, public World {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no pass runs in a directory
  // that was not set up.
  void SetUp() override { ASSERT_TRUE(ok); }
};

// One row of the exit table: what to change in a fresh World, the TASK_END that a single pass must
// then throw, and the traces it must leave in the VM's call record and the log.
struct ExitCase {
  const char* name;
  // Runs after the trigger file names are set and with the row's slot as working directory, so a
  // row can write "shared/done.txt" and have the pass find it.
  std::function<void(World&)> setup;
  TASK_END::Kind kind;
  int status;
  const char* reason;  // null: no reason given
  bool notice;
  // Calls that must be in the VM's record. Their order is not checked, nor are further calls,
  // unless must_not names them.
  std::vector<std::string> must;
  std::vector<std::string> must_not;
  std::vector<std::string> log;  // whole log lines the pass writes
};

// The reason shared by the exits where the VM could not be managed: a failed poll, a locked pause
// or resume, and a failed checkpoint, including the full-disk cases further down.
constexpr const char* UNMANAGEABLE = "VM job unmanageable, restarting later.";

// Each row gives the pass one cause to end the task, and the pass must throw at once. For exits
// the guest asks for, the status comes from the first line of its trigger file: "3600\n0\nBack
// later\n" gives status 3600, no notice and the message "Back later".
TEST_F(MonitorPassTest, EveryExitOfTheLoop) {
  const ExitCase cases[] = {
      {"poll fails",
       [](World& t) { t.vm.poll_result = ERR_EXEC; },
       TASK_END::TEMPORARY_EXIT,
       86400,
       UNMANAGEABLE,
       false,
       // Without the service no power-off can work: the VM process is
       // ended by its id instead.
       {"restore_priority"},
       {"cleanup", "poweroff"},
       {"ERROR: Tanquil lost communication with VirtualBox, rescheduling task for a later time."}},
      {"quit, power off",
       [](World& t) { t.rt.flags.quit_request = 1; },
       TASK_END::TEMPORARY_EXIT,
       86400,
       nullptr,
       false,
       {"poweroff"},
       {"snapshot", "stop", "cleanup"},
       {}},
      {"heartbeat lost, save state",
       [](World& t) {
         // The way down depends on the savestate setting. With it on, the VM is snapshot and
         // stopped; the quit row above leaves it at its default and expects a power-off with no
         // snapshot.
         t.rt.flags.no_heartbeat = 1;
         t.vm.job.enable_vm_savestate_usage = true;
       },
       TASK_END::TEMPORARY_EXIT,
       86400,
       nullptr,
       false,
       {"snapshot", "stop"},
       {"poweroff", "cleanup"},
       {}},
      {"abort",
       [](World& t) { t.rt.flags.abort_request = 1; },
       TASK_END::FINISH,
       194,
       nullptr,
       false,
       {"cleanup", "logs full"},
       {},
       {}},
      {"completion with notice",
       [](World&) { write_file("shared/done.txt", "3\n1\ndone\n"); },
       TASK_END::FINISH_MESSAGE,
       3,
       "done",
       true,
       {"cleanup"},
       {"snapshot"},
       {"VM Completion File Detected.", "VM Completion Message: done."}},
      {"completion message of guest bytes: one escaped log line, the notice as written",
       [](World&) {
         // Line one is the status, line two the notice flag, and the rest is the message, which
         // here holds a newline and text shaped like a log line. In the log the newline becomes
         // the two characters \n, so the forged part cannot start a line of its own. The notice
         // keeps the raw bytes and loses just the final newline.
         write_file("shared/done.txt",
                    "3\n1\nred\x1b[31m\x07\n2026-01-01 00:00:00 (1): forged \xff\xfe\n");
       },
       TASK_END::FINISH_MESSAGE,
       3,
       "red\x1b[31m\x07\n2026-01-01 00:00:00 (1): forged \xff\xfe",
       true,
       {"cleanup"},
       {},
       {"VM Completion File Detected.",
        "VM Completion Message: red\\x1b[31m\\x07\\n2026-01-01 00:00:00 (1): forged "
        "\\xff\\xfe."}},
      {"completion without notice",
       [](World&) { write_file("shared/done.txt", "0\n"); },
       TASK_END::FINISH,
       0,
       nullptr,
       false,
       {"cleanup"},
       {},
       {"VM Completion File Detected."}},
      {"guest temporary exit",
       [](World&) { write_file("shared/later.txt", "3600\n0\nBack later\n"); },
       TASK_END::TEMPORARY_EXIT,
       3600,
       nullptr,
       false,
       {"snapshot", "poweroff"},
       {"cleanup"},
       {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: Back later."}},
      {"guest temporary exit with notice",
       [](World&) { write_file("shared/later.txt", "60\n1\nBack later\n"); },
       TASK_END::TEMPORARY_EXIT,
       60,
       "Back later",
       true,
       {"snapshot", "poweroff"},
       {"cleanup"},
       {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: Back later."}},
      {"stopped, host out of memory (only in the log file)",
       [](World& t) {
         // The poll itself succeeds but leaves the VM offline. Nothing else tells the pass about
         // the memory failure, so it has to read the VM's log, hence "read_vm_log" in the required
         // calls. The job is put off and not finished, so cleanup must not run.
         t.vm.online_after_poll = false;
         t.vm.host_oom_in_log = true;
       },
       TASK_END::TEMPORARY_EXIT,
       86400,
       "VM Hypervisor was unable to allocate enough memory.",
       false,
       {"read_vm_log", "poweroff"},
       {"cleanup"},
       {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time."}},
      {"stopped early, exit code",
       [](World& t) {
         // Stopping at elapsed time 0 of a 3600 second job is premature, so the guest's own exit
         // code, 9, becomes the task's status and the full logs are written. The "no duration" row
         // further down stops the same way but counts as a normal exit with status 0.
         t.vm.online_after_poll = false;
         t.vm.job.job_duration = 3600;
         t.vm.exit_code = 9;
       },
       TASK_END::FINISH,
       9,
       nullptr,
       false,
       {"cleanup", "logs full"},
       {},
       {"VM Premature Shutdown Detected."}},
      {"crashed, no code",
       [](World& t) {
         // With a crash and no exit code set by the row, the task must still end as a failure:
         // status 194, the same as for an abort.
         t.vm.online_after_poll = false;
         t.vm.crashed = true;
       },
       TASK_END::FINISH,
       194,
       nullptr,
       false,
       {"cleanup", "logs full"},
       {},
       {"VM Premature Shutdown Detected."}},
      {"stopped, no duration",
       [](World& t) { t.vm.online_after_poll = false; },
       TASK_END::FINISH,
       0,
       nullptr,
       false,
       {"cleanup", "logs short"},
       {"logs full"},
       {"Virtual machine exited."}},
      {"guest out of memory",
       [](World& t) { t.vm.guest_oom = true; },
       TASK_END::FINISH,
       205,
       nullptr,
       false,
       {"logs full", "cleanup"},
       {},
       {"ERROR: VM reports there is not enough memory to finish the task."}},
      {"pause locked",
       [](World& t) {
         // A locked session on pause ends the task. Another pause error does not:
         // SuspensionAndResumeAreLoggedOncePerChange returns ERR_EXEC and the loop tries again in
         // the next pass.
         t.rt.flags.suspended = 1;
         t.vm.pause_result = ERR_VM_SESSION_LOCKED;
       },
       TASK_END::TEMPORARY_EXIT,
       86400,
       UNMANAGEABLE,
       false,
       {"pause", "poweroff"},
       {},
       {"ERROR: VM task failed to pause, rescheduling task for a later time."}},
      {"resume locked",
       [](World& t) {
         // The VM is paused while the runtime's suspended flag is clear; that mismatch is what
         // makes the pass call resume.
         t.vm.suspended = true;
         t.vm.resume_result = ERR_VM_SESSION_LOCKED;
       },
       TASK_END::TEMPORARY_EXIT,
       86400,
       UNMANAGEABLE,
       false,
       {"resume", "poweroff"},
       {},
       {"ERROR: VM task failed to resume, rescheduling task for a later time."}},
      {"checkpoint snapshot fails",
       [](World& t) {
         // Both lines are needed for a checkpoint in the very first pass: the runtime must say one
         // is due, and the job's minimum interval must already be over at elapsed time 0. The
         // snapshot's error code then appears in brackets at the end of the log line.
         t.rt.checkpoint_due = 1;
         t.vm.job.minimum_checkpoint_interval = 0;
         t.vm.snapshot_result = ERR_EXEC;
       },
       TASK_END::TEMPORARY_EXIT,
       86400,
       UNMANAGEABLE,
       false,
       {"snapshot", "poweroff"},
       {},
       {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-148)"}},
      {"duration reached",
       [](World& t) {
         // The elapsed time must be above the duration, not equal to it, hence 100.5 against 100.
         // JobDurationEndsAfterItIsExceeded follows the same limit pass by pass.
         t.vm.job.job_duration = 100;
         t.st.elapsed_time = 100.5;
       },
       TASK_END::FINISH,
       0,
       nullptr,
       false,
       {"cleanup"},
       {},
       {}},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh slot, VM and runtime for every row.
    auto w = std::make_unique<World>();
    ASSERT_TRUE(w->ok);
    w->vm.job.completion_trigger_file = "done.txt";
    w->vm.job.temporary_exit_trigger_file = "later.txt";
    // Comes after the trigger names are set, and before the capture starts, so the captured text
    // holds what the pass logs and nothing from the set-up.
    c.setup(*w);

    driver_test::StderrCapture capture;
    std::optional<TASK_END> end = w->run_passes(1);
    std::string log = capture.text();
    // The checks below read through end, so a row whose pass did not throw has to stop the test
    // here.
    ASSERT_TRUE(end.has_value());
    for (const std::string& line : c.log) {
      // The "): " closes the time and process prefix of a log line and the newline ends it, so the
      // text must fill the line. An extra word before or after it fails the row.
      EXPECT_NE(log.find("): " + line + "\n"), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(end->kind, c.kind);
    EXPECT_EQ(end->status, c.status);
    // Whether a reason was given is checked apart from its text, so that an empty reason is not
    // taken for none.
    EXPECT_EQ(end->has_reason, c.reason != nullptr);
    if (c.reason) {
      EXPECT_EQ(end->reason, c.reason);
    }
    EXPECT_EQ(end->notice, c.notice);
    for (const std::string& m : c.must) EXPECT_TRUE(w->vm.called(m)) << m;
    for (const std::string& m : c.must_not) EXPECT_FALSE(w->vm.called(m)) << m;
  }
}

// Looks at what the two guest triggers leave on disk. Both passes use the same World: the first
// ends in a temporary exit, and the second goes on from the state that exit left.
TEST_F(MonitorPassTest, TriggerSideEffects) {
  vm.job.completion_trigger_file = "done.txt";
  vm.job.temporary_exit_trigger_file = "later.txt";
  vm.job.enable_vm_savestate_usage = false;

  // A guest temporary exit takes a snapshot whatever the savestate setting,
  // records the checkpoint and removes its trigger file.
  write_file("shared/later.txt", "120\n");
  // An odd value that can only come from the state. The exit is taken before the pass adds its own
  // second, so the checkpoint must hold 77 and not 78.
  st.elapsed_time = 77;
  std::optional<TASK_END> end = run_passes(1);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(file_exists("shared/later.txt"));
  EXPECT_EQ(rt.checkpoints_completed, 1);
  // parse() is given no path: it reads the checkpoint from the working directory, so it finds the
  // one of the slot made current last.
  VBOX_CHECKPOINT cp;
  ASSERT_EQ(cp.parse(), 0);
  EXPECT_DOUBLE_EQ(cp.elapsed_time, 77);

  // The completion file stays where the guest put it.
  write_file("shared/done.txt", "0\n");
  end = run_passes(1);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(file_exists("shared/done.txt"));
}

// The loop measures the VM's CPU time only every tenth pass, but a checkpoint
// must record the CPU time of the snapshot it goes with: a restart takes a
// checkpoint CPU time of 0 for "no snapshot yet" and boots the VM afresh.
TEST(MonitorPassCheckpoints, RecordTheCpuTimeOfTheirSnapshot) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    // True when the pass throws a TASK_END after its snapshot, false when the loop carries on.
    bool ends;
  };
  const Case cases[] = {
      {"guest temporary exit", [](World&) { write_file("shared/later.txt", "60\n"); }, true},
      {"quit with saved state",
       [](World& t) {
         t.rt.flags.quit_request = 1;
         t.vm.job.enable_vm_savestate_usage = true;
       },
       true},
      {"periodic checkpoint",
       [](World& t) {
         t.rt.checkpoint_due = 1;
         t.vm.job.minimum_checkpoint_interval = 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_unique<World>();
    ASSERT_TRUE(w->ok);
    w->vm.job.temporary_exit_trigger_file = "later.txt";
    w->vm.cpu_time = 3;  // this run's VM, before the first tenth pass
    // A first run: no CPU time is carried over, so the checkpoint must hold exactly the VM's 3
    // seconds. A value of 0 would show that the pass wrote its old measurement without asking the
    // VM again.
    w->st.starting_cpu_time = w->st.task_cpu_time = w->st.last_checkpoint_cpu_time = 0;
    c.setup(*w);
    std::optional<TASK_END> end = w->run_passes(1);
    EXPECT_EQ(end.has_value(), c.ends);
    ASSERT_TRUE(w->vm.called("snapshot"));
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_DOUBLE_EQ(cp.cpu_time, 3);

    // A restarted run adds this run's VM time to what the checkpoint held.
    auto r = std::make_unique<World>();
    ASSERT_TRUE(r->ok);
    r->vm.job.temporary_exit_trigger_file = "later.txt";
    r->vm.cpu_time = 4;
    // The state as a restart leaves it: 100 seconds from the checkpoint. The new VM counts from
    // zero and has used 4, so the next checkpoint must hold 100 + 4 = 104. Making this World also
    // made its slot the working directory, so cp.parse() now reads the new file.
    r->st.starting_cpu_time = r->st.task_cpu_time = r->st.last_checkpoint_cpu_time = 100;
    c.setup(*r);
    end = r->run_passes(1);
    EXPECT_EQ(end.has_value(), c.ends);
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_DOUBLE_EQ(cp.cpu_time, 104);
    // A run that goes on must hold in memory the same CPU time that it wrote to the file. After an
    // exit the state is not used again, so it is not checked.
    if (!c.ends) {
      EXPECT_DOUBLE_EQ(r->st.last_checkpoint_cpu_time, 104);
    }
  }
}

// A snapshot whose checkpoint cannot be written would be restored with the
// times of the checkpoint before it: on a full disk every checkpoint of the
// loop logs why and takes the failed-checkpoint exit instead of the one it
// was on its way to.
TEST(MonitorPassCheckpoints, WriteThatFailsTakesTheFailedCheckpointExit) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
  };
  const Case cases[] = {
      // Empty, so that removing it frees no block on the full disk.
      {"guest temporary exit", [](World&) { write_file("shared/later.txt", ""); }},
      {"quit with saved state",
       [](World& t) {
         t.rt.flags.quit_request = 1;
         t.vm.job.enable_vm_savestate_usage = true;
       }},
      {"periodic checkpoint",
       [](World& t) {
         t.rt.checkpoint_due = 1;
         t.vm.job.minimum_checkpoint_interval = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq_test::FullFs fs;
    // The skip returns from the whole test, not just this row: a host that cannot mount the small
    // file system skips them all.
    if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
    auto w = std::make_unique<World>();
    ASSERT_TRUE(w->ok);
    // World has made its own slot the working directory, so this move must come after it. The
    // "shared" directory made there is out of reach now, and the next line makes one on the small
    // file system.
    ASSERT_EQ(chdir(fs.path().c_str()), 0);
    ASSERT_EQ(mkdir("shared", 0755), 0);
    w->vm.job.temporary_exit_trigger_file = "later.txt";
    c.setup(*w);
    // Filled last, because the directory and the trigger file made above need room themselves.
    // From here on the checkpoint write is what runs out of space.
    ASSERT_TRUE(fs.fill());

    driver_test::StderrCapture capture;
    std::optional<TASK_END> end = w->run_passes(1);
    std::string log = capture.text();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(end->status, 86400);
    EXPECT_EQ(end->reason, UNMANAGEABLE);
    EXPECT_TRUE(w->vm.called("snapshot"));
    EXPECT_TRUE(w->vm.called("poweroff"));
    EXPECT_FALSE(w->vm.called("stop")) << "a saved state would go with the old checkpoint";
    // The runtime must not be told of a checkpoint that is not on disk.
    EXPECT_EQ(w->rt.checkpoints_completed, 0);
    EXPECT_NE(log.find("ERROR: Cannot write vbox_checkpoint.xml: No space left on device"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (" +
                 std::to_string(ERR_WRITE) + ")"),
        std::string::npos)
        << log;
    // A file system that holds a process's working directory is busy and cannot simply be
    // unmounted, so step back into the slot before fs goes out of scope at the end of the row.
    ASSERT_EQ(chdir(w->slot.path().c_str()), 0);
  }
}

// The quit request is met first and its temporary exit fails without throwing. The pass then
// reaches the completion file, whose status 4 proves that it went on.
TEST_F(MonitorPassTest, TemporaryExitThatCannotWriteItsFileLetsThePassGoOn) {
  rt.temporary_exit_fails = true;
  rt.flags.quit_request = 1;
  vm.job.completion_trigger_file = "done.txt";
  write_file("shared/done.txt", "4\n");
  std::optional<TASK_END> end = run_passes(1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, TASK_END::FINISH);
  EXPECT_EQ(end->status, 4);
}

TEST_F(MonitorPassTest, JobDurationEndsAfterItIsExceeded) {
  vm.job.job_duration = 3600;
  // A ceiling well above the 3602 passes expected, so a loop that misses its end fails the test
  // instead of running on.
  std::optional<TASK_END> end = run_passes(5000);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, TASK_END::FINISH);
  EXPECT_EQ(end->status, 0);
  // Every pass adds one second, so pass n starts at elapsed n - 1. Pass 3601 sees 3600, which is
  // not above the duration, and goes on; pass 3602 sees 3601 and ends the task.
  EXPECT_EQ(st.loop_iteration, 3602);  // the pass after elapsed reached 3601
  EXPECT_GT(st.elapsed_time, 3600);
  ASSERT_GE(rt.fractions.size(), 2u);
  EXPECT_NEAR(rt.fractions[1] - rt.fractions[0], 1.0 / 3600, 1e-12);
  // The last fraction reported is exactly 1, although the elapsed time ends above the duration.
  EXPECT_DOUBLE_EQ(rt.fractions.back(), 1.0);
  // The output file belongs to jobs with enable_vrel_dataformat, as the next test shows; a plain
  // job must not leave one.
  EXPECT_FALSE(file_exists("output"));
}

TEST_F(MonitorPassTest, VrelJobWritesOutputFileAtItsDuration) {
  // By the same count as above, the task ends in pass 7, which starts at elapsed 6; 20 passes are
  // ample.
  vm.job.job_duration = 5;
  vm.job.enable_vrel_dataformat = true;
  std::optional<TASK_END> end = run_passes(20);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(read_all("output"), "Work Unit completed!\n");
}

TEST_F(MonitorPassTest, PacingCountsWallTimeOfSlowPasses) {
  struct Case {
    double pass_seconds;
    double added;
    double wall;  // the pass plus its pacing sleep
  };
  // A pass over 60 s (the host slept) counts as an instant one.
  const Case cases[] = {{0.2, 1.0, 1.0}, {3.0, 3.0, 3.0}, {90.0, 1.0, 91.0}};
  for (const Case& c : cases) {
    vm.poll_seconds = c.pass_seconds;
    double before_clock = rt.clock;
    // The rows share one state and one clock, so each is judged by what it adds.
    double before = st.elapsed_time;
    ASSERT_FALSE(run_passes(1).has_value());
    EXPECT_DOUBLE_EQ(st.elapsed_time - before, c.added) << c.pass_seconds;
    EXPECT_DOUBLE_EQ(rt.clock - before_clock, c.wall);
  }
}

TEST_F(MonitorPassTest, SuspensionPausesOnceStopsTheClockAndResumes) {
  vm.job.minimum_checkpoint_interval = 0;
  rt.checkpoint_due = 1;
  rt.flags.suspended = 1;
  // Raised during the suspension on purpose: the request must be kept, not dropped, and carried
  // out in the first pass after the resume.
  rt.flags.reread_app_info = 1;
  // A hundred passes with the flag set give one pause, so the loop must see that the VM is already
  // paused.
  ASSERT_FALSE(run_passes(100).has_value());
  EXPECT_EQ(vm.count("pause"), 1);
  EXPECT_DOUBLE_EQ(st.elapsed_time, 0);
  EXPECT_FALSE(vm.called("snapshot"));
  EXPECT_TRUE(rt.fractions.empty()) << "no progress reports while suspended";
  EXPECT_TRUE(vm.cpu_limits.empty()) << "preferences wait for the end of the suspension";

  rt.flags.suspended = 0;
  // This one pass has to do everything that waited: resume the VM, take the checkpoint that was
  // due, apply the preferences and count its second.
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_EQ(vm.count("resume"), 1);
  EXPECT_TRUE(vm.called("snapshot"));
  EXPECT_EQ(vm.cpu_limits, std::vector<int>{100});
  EXPECT_DOUBLE_EQ(st.elapsed_time, 1);
}

// A client's message that arrives while a pass waits out its second, on the
// simulated clock: the runtime sets the flag at `at` (the timer thread's
// tick) and, through wait_for_control, wakes the pass then; a plain sleep
// does not wake.
class MessageRuntime : public FakeRuntime {
 public:
  double at = -1;  // clock time of the message; < 0: none pending
  // Sets the message's flag. It must be filled in whenever `at` is set, because calling an empty
  // std::function throws.
  std::function<void(ORVEX_STATUS_FLAGS&)> deliver;

  // The message is delivered inside the wait, but the clock still runs to the end. A loop that
  // slept a full second this way would see a message sent at 0.05 s only 0.95 s later, far over
  // the limit of the test below.
  void sleep(double seconds) override {
    double end = clock + seconds;
    if (at >= 0 && at <= end) take();
    clock = end;
  }
  // Returns true when a message cut the wait short and false when the full time went by. After
  // true the rest of the time has not passed, so the caller must wait for it to keep its rhythm.
  bool wait_for_control(double seconds) override {
    double end = clock + seconds;
    if (at >= 0 && at <= end) {
      // The message may have fallen due while the clock was moved by something else; it is then
      // taken now, and the clock must not go backwards.
      if (at > clock) clock = at;
      take();
      return true;
    }
    clock = end;
    return false;
  }

 private:
  void take() {
    // Cleared before the delivery, so one message is delivered once, however many waits follow.
    at = -1;
    deliver(flags);
  }
};

// The VM's commands with the simulated time each was given.
class TimedVm : public ScriptedVm {
 public:
  std::vector<std::pair<std::string, double>> timed;
  // The scripted command runs first, as the argument, and note() passes its result on unchanged,
  // so the loop still sees scripted failures.
  int pause() override { return note("pause", ScriptedVm::pause()); }
  int resume() override { return note("resume", ScriptedVm::resume()); }
  int poweroff() override { return note("poweroff", ScriptedVm::poweroff()); }
  int stop() override { return note("stop", ScriptedVm::stop()); }
  void cleanup() override {
    timed.emplace_back("cleanup", rt->clock);
    ScriptedVm::cleanup();
  }

 private:
  int note(const char* what, int rc) {
    timed.emplace_back(what, rt->clock);
    return rc;
  }
};

// Every message is tried at three moments within a pass. The VM's command must carry a time from
// the message up to 0.2 s after it: for a message at 0.37 s, between 0.37 and 0.57 s.
TEST(MonitorPassReaction, ClientMessagesAreActedOnWithinAFifthOfASecond) {
  struct Case {
    const char* name;
    std::function<void(ORVEX_STATUS_FLAGS&)> deliver;
    bool vm_paused;       // the VM was paused before the message
    const char* command;  // what the VM must be told
    bool ends;            // the task ends with the command
  };
  const Case cases[] = {
      {"suspend", [](ORVEX_STATUS_FLAGS& f) { f.suspended = 1; }, false, "pause", false},
      {"resume", [](ORVEX_STATUS_FLAGS& f) { f.suspended = 0; }, true, "resume", false},
      {"quit", [](ORVEX_STATUS_FLAGS& f) { f.quit_request = 1; }, false, "poweroff", true},
      {"abort", [](ORVEX_STATUS_FLAGS& f) { f.abort_request = 1; }, false, "cleanup", true},
      {"heartbeat lost", [](ORVEX_STATUS_FLAGS& f) { f.no_heartbeat = 1; }, false, "poweroff",
       true},
  };
  // Early, midway and late in the pass's second.
  for (double offset : {0.05, 0.37, 0.93}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(offset));
      ScratchSlot slot;
      ASSERT_TRUE(slot.ok() && mkdir("shared", 0755) == 0);
      // World has the plain fake runtime and VM built in, so this test puts its set-up together by
      // hand from the two recording classes.
      MessageRuntime rt;
      TimedVm vm;
      WRAPPER_STATE st;
      vm.rt = &rt;
      vm.online = true;
      // The VM and the runtime's flag start in agreement. Otherwise the first pass would pause or
      // resume the VM by itself, before the message came.
      vm.suspended = c.vm_paused;
      rt.flags.suspended = c.vm_paused ? 1 : 0;
      const double start = rt.clock;
      rt.at = start + offset;
      rt.deliver = c.deliver;
      std::optional<TASK_END> end;
      // The message arrives in the wait of the first pass. The second pass shows whether the
      // command is given again and whether the loop keeps time; it is not run if the task has
      // ended.
      for (int pass = 0; pass < 2 && !end; ++pass) {
        try {
          monitor_pass(st, vm, rt);
        } catch (const TASK_END& e) {
          end = e;
        }
      }
      auto hit = std::find_if(vm.timed.begin(), vm.timed.end(),
                              [&](const auto& t) { return t.first == c.command; });
      ASSERT_NE(hit, vm.timed.end());
      EXPECT_LE(hit->second - (start + offset), 0.2);
      // A command from before the message would have some other cause and prove nothing.
      EXPECT_GE(hit->second, start + offset);
      EXPECT_EQ(end.has_value(), c.ends);
      if (!c.ends) {
        // The rhythm stays: two passes, two polls, two seconds.
        EXPECT_EQ(vm.count("poll"), 2);
        // The early wake must not shorten the pass: after acting on the message it waits out what
        // is left of its second.
        EXPECT_DOUBLE_EQ(rt.clock - start, 2.0);
        EXPECT_EQ(vm.count(c.command), 1) << "the next pass finds it done";
      }
    }
  }
}

// The first checkpoint falls due at interval plus offset, 10 + 5 = 15. The offset is then set to
// 0, so the next ones come 10 seconds apart, at 25 and 35; the next would be at 45, after the 40
// passes end.
TEST_F(MonitorPassTest, CheckpointsWaitForIntervalAndFirstRunOffset) {
  vm.job.minimum_checkpoint_interval = 10;
  st.random_checkpoint_offset = 5;
  rt.checkpoint_due = 1;
  vm.cpu_time = 2.5;
  std::vector<double> taken_at;
  for (int i = 0; i < 40; ++i) {
    int before = rt.checkpoints_completed;
    // Read before the pass, because the pass adds its second after the checkpoint: this is the
    // time the checkpoint file records.
    double elapsed = st.elapsed_time;
    ASSERT_FALSE(run_passes(1).has_value());
    if (rt.checkpoints_completed != before) taken_at.push_back(elapsed);
  }
  EXPECT_EQ(taken_at, (std::vector<double>{15, 25, 35}));
  EXPECT_DOUBLE_EQ(st.random_checkpoint_offset, 0);
  VBOX_CHECKPOINT cp;
  ASSERT_EQ(cp.parse(), 0);
  EXPECT_DOUBLE_EQ(cp.elapsed_time, 35);
  EXPECT_DOUBLE_EQ(cp.cpu_time, 2.5);
  EXPECT_DOUBLE_EQ(st.last_checkpoint_cpu_time, 2.5);

  rt.checkpoint_due = 0;  // the runtime decides when one is due
  // These passes cover elapsed times 40 to 69, where the interval alone would have allowed more
  // checkpoints.
  ASSERT_FALSE(run_passes(30).has_value());
  EXPECT_EQ(rt.checkpoints_completed, 3);
}

TEST_F(MonitorPassTest, EveryTenthPassQueriesCpuAndRelaysTrickles) {
  vm.job.trickle_trigger_files = {"trickle_a"};
  vm.cpu_time = 7;
  st.starting_cpu_time = 100;
  // There from the start, so the nine passes without a trickle are due to the pass count and not
  // to a missing file.
  write_file("shared/trickle_a", "<a/>");
  ASSERT_FALSE(run_passes(9).has_value());
  EXPECT_TRUE(rt.trickles.empty());
  EXPECT_DOUBLE_EQ(st.task_cpu_time, 0);
  ASSERT_FALSE(run_passes(1).has_value());
  ASSERT_EQ(rt.trickles.size(), 1u);
  // The 100 seconds of earlier runs plus the VM's 7.
  EXPECT_DOUBLE_EQ(st.task_cpu_time, 107);
}

TEST_F(MonitorPassTest, FractionFromFileWithoutDuration) {
  vm.job.fraction_done_filename = "progress.txt";
  ASSERT_FALSE(run_passes(1).has_value());
  // Until the guest writes its file, the fraction reported is 0.
  EXPECT_DOUBLE_EQ(rt.fractions.back(), 0);
  // Of several lines the last one counts, so a guest may simply append its progress.
  write_file("shared/progress.txt", "0.25\n0.5\n");
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_DOUBLE_EQ(rt.fractions.back(), 0.5);
  ASSERT_EQ(unlink("shared/progress.txt"), 0);
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_DOUBLE_EQ(rt.fractions.back(), 0.5) << "a vanished file keeps the last fraction";
}

TEST_F(MonitorPassTest, PeriodicTrickleAndGraphicsStatus) {
  st.settings.trickle_period = 3;
  vm.job.enable_graphics_support = true;
  ASSERT_FALSE(run_passes(8).has_value());
  // Elapsed 0..7 at the trickle step: sent at 3 and 6.
  EXPECT_EQ(rt.trickles.size(), 2u);
  int graphics = 0;
  // The comparison adds 1 for each graphics call: one is expected in every pass, unlike the
  // trickles.
  for (const std::string& c : rt.calls) graphics += c == "graphics";
  EXPECT_EQ(graphics, 8);
}

struct ThrottleCase {
  // The preferences as set by the user, with the network rates in bytes per second; 0 means that
  // no limit was given.
  double cpu_limit, up, down;
  int cpu;
  // The calls expected to set a network limit, in kilobytes per second. An empty list means that
  // the VM must not be asked at all.
  std::vector<int> net;
};

// The VM takes one network limit for both directions, so the smaller rate given wins: 204800 up
// and 102400 down give 102400 / 1024 = 100. A rate of 0 is left out of that choice. CPU fractions
// are cut, 75.9 to 75, but not below 1, and 0 becomes the full 100.
TEST(ApplyPreferenceThrottles, CpuCapAndSmallerNetworkLimit) {
  const ThrottleCase cases[] = {
      {0, 0, 0, 100, {}},
      {50, 0, 0, 50, {}},
      {0.5, 0, 0, 1, {}},
      {75.9, 0, 0, 75, {}},
      {0, 204800, 0, 100, {200}},
      {0, 0, 102400, 100, {100}},
      {0, 204800, 102400, 100, {100}},
      {0, 51200, 102400, 100, {50}},
      // Under a kilobyte per second: still a limit, never "no limit" (0).
      {0, 500, 0, 100, {1}},
      {0, 204800, 1000, 100, {1}},
  };
  for (const ThrottleCase& c : cases) {
    // A new VM for every row, since the limits are collected in lists.
    ScriptedVm vm;
    APP_INIT_DATA aid;
    aid.global_preferences.cpu_usage_limit = c.cpu_limit;
    aid.global_preferences.max_bytes_sec_up = c.up;
    aid.global_preferences.max_bytes_sec_down = c.down;
    apply_preference_throttles(aid, vm);
    EXPECT_EQ(vm.cpu_limits, std::vector<int>{c.cpu}) << c.cpu_limit;
    EXPECT_EQ(vm.network_limits, c.net) << c.up << " " << c.down;
  }
}

TEST_F(MonitorPassTest, PreferenceChangeRereadsInitDataAndThrottles) {
  rt.flags.reread_app_info = 1;
  rt.init_data.global_preferences.cpu_usage_limit = 40;
  // Two passes but one limit: the first pass clears the flag, so the second does not apply the
  // preferences again.
  ASSERT_FALSE(run_passes(2).has_value());
  EXPECT_EQ(rt.flags.reread_app_info.load(), 0);
  EXPECT_EQ(vm.cpu_limits, std::vector<int>{40});
  // The state's copy must be renewed too, because later passes read preferences from it, such as
  // the daily transfer limit in the next test.
  EXPECT_DOUBLE_EQ(st.init_data_copy.global_preferences.cpu_usage_limit, 40);
}

TEST_F(MonitorPassTest, NetworkSuspensionAndByteCounters) {
  vm.job.enable_network = true;
  rt.flags.network_suspended = 1;
  // Three passes under the same flag switch the network off once.
  ASSERT_FALSE(run_passes(3).has_value());
  EXPECT_EQ(vm.count("network off"), 1);
  rt.flags.network_suspended = 0;
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_EQ(vm.count("network on"), 1);

  // Without a daily transfer limit the counters are never asked for.
  ASSERT_FALSE(run_passes(700).has_value());
  EXPECT_EQ(vm.network_queries, 0);

  // A new state starts the pass count from zero again, so the 600 passes below are counted from
  // here and not from the 704 already run.
  st = WRAPPER_STATE();
  st.init_data_copy.global_preferences.daily_xfer_limit_mb = 100;
  vm.bytes_sent = 5000;
  vm.bytes_received = 9000;
  rt.status_full_reports = 0;
  rt.status_result = ERR_WRITE;  // the first report is not taken: repeated
  // The counters are read in pass 600. The report is refused, so report_network_bytes stays set
  // and the next pass sends it again without asking the VM a second time.
  ASSERT_FALSE(run_passes(600).has_value());
  EXPECT_EQ(vm.network_queries, 1);
  EXPECT_DOUBLE_EQ(st.vm_bytes_sent, 5000);
  EXPECT_TRUE(st.report_network_bytes);
  rt.status_result = 0;
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_FALSE(st.report_network_bytes);
  // The refused attempt counts as well: one in pass 600, one in pass 601.
  EXPECT_EQ(rt.status_full_reports, 2);
  // Brings the count to 1199, one short of the next query, which the single pass after it makes.
  ASSERT_FALSE(run_passes(598).has_value());
  EXPECT_EQ(vm.network_queries, 1);
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_EQ(vm.network_queries, 2);
}

TEST_F(MonitorPassTest, StatusReportEvery6000SecondsOfElapsedTime) {
  // The first pass starts at 5999 and must not report. The second starts at 6000, which is enough,
  // and that time becomes the start of the next 6000 seconds.
  st.elapsed_time = 5999;
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_FALSE(vm.called("on_status_report"));
  ASSERT_FALSE(run_passes(1).has_value());
  EXPECT_EQ(vm.count("on_status_report"), 1);
  EXPECT_DOUBLE_EQ(st.last_status_report_time, 6000);
  ASSERT_FALSE(run_passes(10).has_value());
  EXPECT_EQ(vm.count("on_status_report"), 1);
}

}  // namespace

namespace {

// A scripted VM that marks each hypervisor command in the log as it is
// asked, so a test sees what the log said before it.
class MarkingVm : public ScriptedVm {
 public:
  int stop() override { return mark("stop", ScriptedVm::stop()); }
  int poweroff() override { return mark("poweroff", ScriptedVm::poweroff()); }
  int pause() override { return mark("pause", ScriptedVm::pause()); }
  int resume() override { return mark("resume", ScriptedVm::resume()); }
  int take_snapshot(double t) override { return mark("snapshot", ScriptedVm::take_snapshot(t)); }
  void cleanup() override {
    mark("cleanup", 0);
    ScriptedVm::cleanup();
  }

 private:
  int mark(const char* what, int rc) {
    // Goes to the same stream as the log, so one capture holds both in the order they were
    // written.
    fprintf(stderr, "CALL %s\n", what);
    return rc;
  }
};

// The client's requests are logged with their cause before the first
// hypervisor command they lead to, once per request.
TEST(MonitorPassClientRequests, CauseIsLoggedBeforeTheHypervisorCommand) {
  struct Case {
    const char* name;
    std::function<void(FakeRuntime&, VM&)> setup;
    const char* line;
    const char* first_call;
  } cases[] = {
      {"quit, power off", [](FakeRuntime& rt, VM&) { rt.flags.quit_request = 1; },
       "The ORVEX client asked the task to quit; powering the VM off.", "poweroff"},
      {"quit, save state",
       [](FakeRuntime& rt, VM& vm) {
         rt.flags.quit_request = 1;
         vm.job.enable_vm_savestate_usage = true;
       },
       "The ORVEX client asked the task to quit; saving the VM's state for the restart.",
       "snapshot"},
      {"heartbeat lost", [](FakeRuntime& rt, VM&) { rt.flags.no_heartbeat = 1; },
       "The ORVEX client's heartbeat was lost; powering the VM off.", "poweroff"},
      {"abort", [](FakeRuntime& rt, VM&) { rt.flags.abort_request = 1; },
       "The ORVEX client asked the task to abort; removing the VM.", "cleanup"},
      {"suspend", [](FakeRuntime& rt, VM&) { rt.flags.suspended = 1; },
       "The ORVEX client suspended the task; pausing the VM.", "pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchSlot slot;
    ASSERT_TRUE(slot.ok());
    FakeRuntime rt;
    MarkingVm vm;
    vm.rt = &rt;
    vm.online = true;
    WRAPPER_STATE st;
    c.setup(rt, vm);
    driver_test::StderrCapture capture;
    try {
      // The second pass is for the suspend row, where the task goes on and the line could be
      // logged again. In the other rows the first pass already throws, and the empty handler takes
      // that as the expected end.
      monitor_pass(st, vm, rt);
      monitor_pass(st, vm, rt);
    } catch (const TASK_END&) {
    }
    std::string log = capture.text();
    size_t line = log.find(std::string("): ") + c.line + "\n");
    size_t call = log.find(std::string("CALL ") + c.first_call + "\n");
    // Must be checked before the comparison: a text not found gives npos, the largest value, which
    // says nothing about order.
    ASSERT_NE(line, std::string::npos) << log;
    ASSERT_NE(call, std::string::npos) << log;
    EXPECT_LT(line, call) << log;
    // `line` points at the "): " in front of the text, so the text starts at line + 3. Searching
    // from line + 4 misses that copy and finds just a second one.
    EXPECT_EQ(log.find(c.line, line + 4), std::string::npos) << "logged twice\n" << log;
  }
}

TEST(MonitorPassClientRequests, SuspensionAndResumeAreLoggedOncePerChange) {
  ScratchSlot slot;
  ASSERT_TRUE(slot.ok());
  FakeRuntime rt;
  ScriptedVm vm;
  vm.rt = &rt;
  vm.online = true;
  WRAPPER_STATE st;
  driver_test::StderrCapture capture;
  // One ordinary pass first, so that the suspension is a change from a running state.
  monitor_pass(st, vm, rt);
  rt.flags.suspended = 1;
  vm.pause_result = ERR_EXEC;  // the pause is tried again in every pass
  for (int i = 0; i < 3; i++) monitor_pass(st, vm, rt);
  rt.flags.suspended = 0;
  vm.pause_result = 0;
  // The pause never succeeded, yet the resume must be logged: the log lines follow the client's
  // requests and not the outcome of the VM's commands.
  for (int i = 0; i < 3; i++) monitor_pass(st, vm, rt);
  std::string log = capture.text();
  auto count = [&](const std::string& s) {
    int n = 0;
    // Moves on by one character after each hit, so every occurrence is counted.
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("The ORVEX client suspended the task; pausing the VM."), 1) << log;
  EXPECT_EQ(count("The ORVEX client resumed the task; resuming the VM."), 1) << log;
  // One try for each of the three suspended passes, and none once the flag is cleared.
  EXPECT_EQ(vm.count("pause"), 3);
}

// A guest message that ends a sentence itself gets no second full stop.
TEST(MonitorPassGuestMessages, NoDoubledPunctuation) {
  struct Case {
    const char* file;
    const char* text;
    // Ends with the newline, so a full stop added after the guest's own mark would come before it
    // and the text would not be found. "done" gains a full stop, while endings in ".", "?" and "!"
    // stay as they are.
    const char* line;
  } cases[] = {
      {"done.txt", "0\n1\nThe demo work unit is complete.\n",
       "VM Completion Message: The demo work unit is complete.\n"},
      {"done.txt", "0\n1\ndone\n", "VM Completion Message: done.\n"},
      {"done.txt", "0\n0\nReally?\n", "VM Completion Message: Really?\n"},
      {"later.txt", "60\n0\nBack at noon!\n", "VM Temporary Exit Message: Back at noon!\n"},
      {"later.txt", "60\n0\nBack later.\n", "VM Temporary Exit Message: Back later.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    World w;
    ASSERT_TRUE(w.ok);
    w.vm.job.completion_trigger_file = "done.txt";
    w.vm.job.temporary_exit_trigger_file = "later.txt";
    write_file(std::string("shared/") + c.file, c.text);
    driver_test::StderrCapture capture;
    ASSERT_TRUE(w.run_passes(1).has_value());
    std::string log = capture.text();
    EXPECT_NE(log.find(std::string("): ") + c.line), std::string::npos) << log;
  }
}

}  // namespace
