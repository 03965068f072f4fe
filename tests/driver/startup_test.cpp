// The start-up sequence against a scripted VM and a recording runtime: the
// classification of VM start failures, the other early exits, the names and
// CPU count given to the VM, the checkpoint restore and the hand-over to the
// monitoring loop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/full_fs.h"
#include "driver/wrapper.h"
#include "driver_test_util.h"
#include "support/str_util.h"

namespace {

using driver_test::FakeRuntime;
using driver_test::file_exists;
using driver_test::read_all;
using driver_test::ScratchSlot;
using driver_test::ScriptedVm;
using driver_test::TASK_END;
using driver_test::write_file;

// Default job for a Startup fixture; tests that need other elements pass their own text instead.
// It sets no job_duration, so the tests that end on a used-up duration bring their own job.
const char* const BASIC_JOB =
    "<vbox_job>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "  <minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n"
    "</vbox_job>\n";

// One run of the start-up sequence: a slot directory, a fake runtime, a scripted VM and the
// wrapper's state, all new for each instance so that no table row sees what another left. The
// constructor writes the job file by relative path, so the slot must be the working directory by
// then. Pass null to start without a job file. Tests check `ok` first, then adjust the members,
// then call start().
struct Startup {
  explicit Startup(const char* job = BASIC_JOB) {
    ok = slot.ok();
    if (job) write_file("vbox_job.xml", job);
    vm.rt = &rt;
    strlcpy(rt.init_data.result_name, "wu_1_0", sizeof rt.init_data.result_name);
  }
  // 0 or 197 as returned, or how the task ended.
  std::optional<TASK_END> start(int* returned = nullptr) {
    // The end of the task arrives here as a thrown TASK_END, which becomes the return value. An
    // empty optional means that wrapper_startup returned normally, and `*returned` is written only
    // in that case, so a caller that sets it to -1 beforehand can tell that no code came back.
    try {
      int rc = wrapper_startup(st, vm, rt);
      if (returned) *returned = rc;
    } catch (const TASK_END& end) {
      return end;
    }
    return std::nullopt;
  }
  ScratchSlot slot;
  bool ok = false;
  FakeRuntime rt;
  ScriptedVm vm;
  WRAPPER_STATE st;
};

// One failed start and what must follow from it. `reason` is compared just for the temporary
// exits, so the rows that finish the task leave it null.
struct RunFailureCase {
  const char* name;
  int rc;
  START_FAILURE failure;  // what the VM log shows after the failed start
  TASK_END::Kind kind;
  int status;
  const char* reason;
  bool cleanup;
  bool dump_logs;
  const char* note;  // the explanation logged for the volunteer, or null for none
};

// The explanations the wrapper logs after a failed start, word for word.
const char* const CLEAN_UP_NOTE =
    "    ORVEX will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const ALREADY_RUNNING_NOTE =
    "   NOTE: VM was already running.\n"
    "    ORVEX will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const SERVICE_GONE_NOTE =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const SESSION_LOCK_NOTE =
    "   NOTE: VM session lock error encountered.\n"
    "    ORVEX will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
// Adjacent literals are joined by the compiler, so a line of the log ends only where there is a
// \n: the first two pieces are one line that ends in "supports hardware acceleration for". Keep
// that in mind when comparing this text with a log.
const char* const HWACCEL_DISABLED_NOTE =
    "   NOTE: ORVEX has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char* const HWACCEL_UNSUPPORTED_NOTE =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const HWACCEL_IN_USE_NOTE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const HOST_MEMORY_NOTE =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// Gives the scripted VM one result for its start and one cause in its log, then checks how the
// task ended, what was logged and whether the VM was removed. The rows with a code of their own
// are told apart by `rc`; the E_FAIL rows share one code and differ by the cause found in the log.
TEST(StartupTest, RunFailuresAreClassified) {
  // The constant is above INT_MAX, hence the unsigned literal and the cast: as a 32-bit int it is
  // -2147467259, the form in which the code travels as an `int` result and as an exit status.
  const int E_FAIL = static_cast<int>(0x80004005u);
  const char* cleaned = "VM environment needed to be cleaned up.";
  const RunFailureCase cases[] = {
      {"recoverable", ERR_RECOVERABLE, START_FAILURE::NONE, TASK_END::TEMPORARY_EXIT, 86400,
       cleaned, false, false, CLEAN_UP_NOTE},
      {"already running", ERR_NOT_EXITED, START_FAILURE::NONE, TASK_END::TEMPORARY_EXIT, 86400,
       cleaned, false, false, ALREADY_RUNNING_NOTE},
      {"invalid parameter", ERR_INVALID_PARAM, START_FAILURE::NONE, TASK_END::TEMPORARY_EXIT, 86400,
       "Please upgrade ORVEX to the latest version.", false, false, nullptr},
      {"service gone while restoring", ERR_VM_HYPERVISOR_LOST, START_FAILURE::NONE,
       TASK_END::FINISH, ERR_EXEC, nullptr, false, false, SERVICE_GONE_NOTE},
      {"session locked", ERR_VM_SESSION_LOCKED, START_FAILURE::NONE, TASK_END::TEMPORARY_EXIT,
       86400, cleaned, false, false, SESSION_LOCK_NOTE},
      {"acceleration disabled", E_FAIL, START_FAILURE::HWACCEL_DISABLED, TASK_END::FINISH, ERR_EXEC,
       nullptr, true, false, HWACCEL_DISABLED_NOTE},
      {"acceleration unsupported", E_FAIL, START_FAILURE::HWACCEL_UNSUPPORTED, TASK_END::FINISH,
       E_FAIL, nullptr, true, false, HWACCEL_UNSUPPORTED_NOTE},
      {"acceleration in use", E_FAIL, START_FAILURE::HWACCEL_IN_USE, TASK_END::TEMPORARY_EXIT,
       86400, "Forign VM Hypervisor locked hardware acceleration features.", false, false,
       HWACCEL_IN_USE_NOTE},
      {"host out of memory", E_FAIL, START_FAILURE::HOST_OUT_OF_MEMORY, TASK_END::TEMPORARY_EXIT,
       86400, "VM Hypervisor was unable to allocate enough memory to start VM.", false, false,
       HOST_MEMORY_NOTE},
      {"anything else", E_FAIL, START_FAILURE::NONE, TASK_END::FINISH, E_FAIL, nullptr, true, true,
       nullptr},
  };
  for (const RunFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Startup s;
    ASSERT_TRUE(s.ok);
    // A rc of E_FAIL does not fix the final status: with acceleration disabled the task finishes
    // with ERR_EXEC, while with acceleration unsupported, or with no known cause, E_FAIL itself is
    // passed on.
    s.vm.run_result = c.rc;
    // The VM never came up, so only a fresh read of its log can show why.
    s.vm.failure_in_log = c.failure;
    // Capturing has to begin before start(), which writes the log. The text is fetched ahead of
    // the assertions so that a failing one can print it.
    driver_test::StderrCapture capture;
    std::optional<TASK_END> end = s.start();
    std::string log = capture.text();
    ASSERT_TRUE(end.has_value());
    // The explanation is logged as one entry that starts on a line of its own.
    if (c.note) {
      // The log prefix ends in "): ", so a newline directly after it shows that the entry's text
      // opens with an empty remainder of the prefix line. The added "\n" after the note checks
      // that nothing more is appended to its last line.
      EXPECT_NE(log.find(std::string("): \n") + c.note + "\n"), std::string::npos) << log;
    } else {
      // With no explanation expected, the opening shared by all of them must be absent, which
      // rules out a wrong note as well as the right one.
      EXPECT_EQ(log.find("): \n"), std::string::npos) << log;
    }
    EXPECT_EQ(end->kind, c.kind);
    EXPECT_EQ(end->status, c.status);
    // The two kinds of ending are checked differently: a temporary exit carries a reason and must
    // not be flagged as a notice, while a finished task must have left its checkpoint file in the
    // slot.
    if (c.kind == TASK_END::TEMPORARY_EXIT) {
      EXPECT_EQ(end->reason, c.reason);
      EXPECT_FALSE(end->notice);
    } else {
      EXPECT_TRUE(file_exists("vbox_checkpoint.xml"));
    }
    // In this table the VM is removed in three of the four rows that finish the task. The
    // exception is the service lost during a restore, and a temporary exit leaves the VM in place.
    // Full logs are dumped just for the failure with no known cause.
    EXPECT_EQ(s.vm.called("cleanup"), c.cleanup);
    EXPECT_EQ(s.vm.called("logs full"), c.dump_logs);
  }
}

// Same result as the "recoverable" row above, but with a process ID known for the VM. That must
// lead to exactly one full status report, followed by a wait of at least 5 seconds before the task
// ends.
TEST(StartupTest, RecoverableFailureReportsKnownVmProcess) {
  Startup s;
  ASSERT_TRUE(s.ok);
  s.vm.run_result = ERR_RECOVERABLE;
  s.vm.vm_pid = 4321;
  // Time is read from the fake runtime's clock, the one the wrapper's pauses are taken on, and
  // only the difference counts, so the clock's initial value does not matter.
  double before = s.rt.clock;
  ASSERT_TRUE(s.start().has_value());
  EXPECT_EQ(s.rt.status_full_reports, 1);
  EXPECT_GE(s.rt.clock - before, 5.0) << "waits before leaving";
}

// One way to end before the monitoring loop. `setup` receives a fixture that is already built, job
// file included, and spoils a single aspect of it before start() is called.
struct EarlyExitCase {
  const char* name;
  std::function<void(Startup&)> setup;
  TASK_END::Kind kind;
  int status;
  const char* reason;
  bool notice;
};

// The rows stop the sequence at different stages, from detecting the hypervisor to waiting for the
// VM to come online. Unlike in the table of run failures, `reason` and `notice` are compared for
// every row, so a new row must fill in both.
TEST(StartupTest, EarlyExits) {
  const EarlyExitCase cases[] = {
      {"no hypervisor", [](Startup& s) { s.vm.initialize_result = ERR_EXEC; },
       TASK_END::TEMPORARY_EXIT, 86400, "Detection of VM Hypervisor failed.", false},
      {"sandbox with window",
       [](Startup& s) {
         s.rt.init_data.using_sandbox = true;
         s.rt.init_data.vbox_window = true;
       },
       TASK_END::TEMPORARY_EXIT, 86400, "Incompatible configuration detected.", false},
      {"hypervisor version known not to work", [](Startup& s) { s.vm.version_unsupported = true; },
       TASK_END::TEMPORARY_EXIT, 86400,
       "Incompatible version of VirtualBox detected; please upgrade.", true},
      {"host not ready",
       [](Startup& s) {
         s.vm.host_ready = false;
         s.vm.host_message = "VirtualBox kernel module not loaded";
       },
       TASK_END::TEMPORARY_EXIT, 86400, "VirtualBox kernel module not loaded", false},
      {"no job file", [](Startup&) { unlink("vbox_job.xml"); }, TASK_END::FINISH, ERR_FOPEN, "",
       false},
      {"malformed job file", [](Startup&) { write_file("vbox_job.xml", "<vbox_job>\n"); },
       TASK_END::FINISH, ERR_XML_PARSE, "", false},
      {"register only",
       [](Startup& s) {
         // Both lines are needed: the scripted VM does not derive its result from the setting, so
         // the test has to supply the code that a register-only start gives. With the two together
         // the task finishes with status 0.
         s.st.settings.register_only = true;
         s.vm.run_result = ERR_VM_REGISTERED_ONLY;
       },
       TASK_END::FINISH, 0, "", false},
      {"never online", [](Startup& s) { s.vm.online_after_poll = false; }, TASK_END::TEMPORARY_EXIT,
       86400, "VM Hypervisor failed to enter an online state in a timely fashion.", false},
  };
  for (const EarlyExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Startup s;
    ASSERT_TRUE(s.ok);
    c.setup(s);
    std::optional<TASK_END> end = s.start();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->kind, c.kind);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_EQ(end->notice, c.notice);
    EXPECT_FALSE(s.vm.called("cleanup")) << "none of these removes the VM";
  }
}

// Counterpart of the "register only" row in EarlyExits: the setting is the same and just the
// result of the start differs, so a wrapper that looked at the setting alone would pass there and
// fail here.
TEST(StartupTest, RegisterOnlyRunThatFailedIsAFailure) {
  // Only the VM's own "registered, not started" makes a register-only run
  // a success; a failure on the way (VBoxManage not found) stays one.
  Startup s;
  ASSERT_TRUE(s.ok);
  s.st.settings.register_only = true;
  s.vm.run_result = ERR_FOPEN;
  std::optional<TASK_END> end = s.start();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, TASK_END::FINISH);
  EXPECT_EQ(end->status, ERR_FOPEN);
}

// Checks the side effects that the table leaves out: the setting must reach the VM object, and the
// ending must neither power the VM off nor deregister it, since a registered VM is the whole
// result of such a run.
TEST(StartupTest, RegisterOnlyLeavesTheVmRegistered) {
  Startup s;
  ASSERT_TRUE(s.ok);
  s.st.settings.register_only = true;
  s.vm.run_result = ERR_VM_REGISTERED_ONLY;
  ASSERT_TRUE(s.start().has_value());
  EXPECT_TRUE(s.vm.register_only);
  EXPECT_FALSE(s.vm.called("poweroff"));
  EXPECT_FALSE(s.vm.called("deregister"));
}

// The waiting is measured on the fake clock. The upper bound leaves less than 3 seconds beyond the
// limit for the last poll, so a wait that is too long fails as surely as one that is cut short.
TEST(StartupTest, NeverOnlineWaitsThe300SecondsAndPowersOff) {
  Startup s;
  ASSERT_TRUE(s.ok);
  s.vm.online_after_poll = false;
  double before = s.rt.clock;
  ASSERT_TRUE(s.start().has_value());
  EXPECT_GE(s.rt.clock - before, 300.0);
  EXPECT_LT(s.rt.clock - before, 303.0);
  EXPECT_TRUE(s.vm.called("poweroff"));
  EXPECT_TRUE(s.vm.called("logs full"));
}

TEST(StartupTest, DurationUsedUpReturns197WithoutTouchingTheVm) {
  // Used up by earlier runs, or negative in the job description: the job is
  // over before it starts, and the log says why.
  struct Case {
    // The first row has 4000 seconds in its checkpoint against a duration of 3600. The second has
    // no checkpoint, so its run time is 0, which is already past -5: a negative duration is not
    // taken to mean "no limit".
    const char* job;
    double elapsed;  // in the checkpoint, or < 0 for none
    const char* why;
  } cases[] = {
      {"<vbox_job><job_duration>3600</job_duration></vbox_job>\n", 4000,
       "The job's run time (4000 seconds) is already past its duration (3600 seconds)"},
      {"<vbox_job><job_duration>-5</job_duration></vbox_job>\n", -1,
       "The job's run time (0 seconds) is already past its duration (-5 seconds)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    Startup s(c.job);
    ASSERT_TRUE(s.ok);
    // Writes the checkpoint that an earlier run would have left, with 50 seconds of CPU time. It
    // must be in the slot before start(), which reads it.
    if (c.elapsed >= 0) {
      VBOX_CHECKPOINT cp;
      cp.update(c.elapsed, 50);
    }
    int rc = -1;
    driver_test::StderrCapture capture;
    // Here the task does not end by a thrown TASK_END: wrapper_startup returns 197 and leaves the
    // ending to its caller.
    EXPECT_FALSE(s.start(&rc).has_value());
    std::string log = capture.text();
    EXPECT_EQ(rc, 197);
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    // Both ways of starting are ruled out because the rows would take different ones: a checkpoint
    // with CPU time leads to a restore, no checkpoint to a plain run.
    EXPECT_FALSE(s.vm.called("run"));
    EXPECT_FALSE(s.vm.called("run restore"));
  }
}

// The VM reads nothing of the runtime itself: before it is initialised it is
// told its slot and host from the init data and given the runtime's clock,
// and it asks the runtime through the driver whether the client still wants
// the task.
TEST(StartupTest, TheVmIsToldItsTaskAndClockBeforeItIsInitialised) {
  // Copies the task data and the clock at the moment initialize() is called, then carries on as
  // the scripted VM does. Looking at the members after start-up would not show whether they were
  // set in time.
  struct TOLD_VM : ScriptedVm {
    VM_TASK_INFO at_initialize;
    VM_CLOCK* clock_at_initialize = nullptr;
    int initialize() override {
      at_initialize = task;
      clock_at_initialize = given_clock;
      return ScriptedVm::initialize();
    }
  };
  Startup s;
  ASSERT_TRUE(s.ok);
  // A reference into the runtime, so these assignments are what the wrapper sees as the client's
  // init data. The values are set before start-up and differ from one another where a mix-up is
  // possible, such as 7, 4 and 2 for the parts of the version.
  APP_INIT_DATA& aid = s.rt.init_data;
  aid.slot = 7;
  aid.using_sandbox = true;
  strlcpy(aid.project_dir, "/projects/example", sizeof aid.project_dir);
  strlcpy(aid.host_info.p_features, "fpu vmx hypervisor", sizeof aid.host_info.p_features);
  aid.major_version = 7;
  aid.minor_version = 4;
  aid.release = 2;
  aid.vm_extensions_disabled = true;
  // Startup holds a plain ScriptedVm, so this test makes its own VM, connects it to the runtime by
  // hand and calls wrapper_startup directly instead of start().
  TOLD_VM vm;
  vm.rt = &s.rt;
  // How the start-up ends does not matter here, since the values were recorded at initialize(); an
  // early end must just not fail the test.
  try {
    wrapper_startup(s.st, vm, s.rt);
  } catch (const TASK_END&) {
  }
  const VM_TASK_INFO& t = vm.at_initialize;
  EXPECT_EQ(t.slot, 7);
  EXPECT_TRUE(t.using_sandbox);
  EXPECT_EQ(t.project_dir, "/projects/example");
  EXPECT_EQ(t.host_cpu_features, "fpu vmx hypervisor");
  EXPECT_EQ(t.client_major, 7);
  EXPECT_EQ(t.client_minor, 4);
  EXPECT_EQ(t.client_release, 2);
  EXPECT_TRUE(t.vm_extensions_disabled);
  // Calling an empty std::function throws, so the test first makes sure that one was set.
  ASSERT_TRUE(vm.task.client_wants_stop);
  EXPECT_FALSE(vm.task.client_wants_stop());
  // Raises one flag at a time and lowers it again, which proves that either is enough on its own.
  // It also shows that the callback reads the flags at each call rather than keeping the values
  // from start-up.
  for (std::atomic<int>* flag : {&s.rt.flags.quit_request, &s.rt.flags.no_heartbeat}) {
    flag->store(1);
    EXPECT_TRUE(vm.task.client_wants_stop());
    flag->store(0);
  }
  EXPECT_FALSE(vm.task.client_wants_stop());
  // Its pauses are taken on the runtime's clock.
  EXPECT_EQ(vm.clock_at_initialize, static_cast<VM_CLOCK*>(&s.rt));
}

// Covers a start that succeeds on top of an earlier run: the times and ports come from the
// checkpoint, the files from the slot, and all of them must be in place when wrapper_startup
// returns 0.
TEST(StartupTest, HandsOverToTheLoopWithRestoredState) {
  Startup s(
      "<vbox_job><enable_shared_directory/><enable_floppyio/>"
      "<copy_to_shared>input.dat</copy_to_shared></vbox_job>\n");
  ASSERT_TRUE(s.ok);
  write_file("input.dat", "input");
  write_file("init_data.xml", "<app_init_data/>\n");
  VBOX_CHECKPOINT cp;
  // The ports are assigned before update(), which writes the file, so they are saved along with
  // the 1234 seconds of run time and 56.5 of CPU time.
  cp.webapi_port = 34001;
  cp.remote_desktop_port = 34002;
  cp.update(1234, 56.5);

  int rc = -1;
  ASSERT_FALSE(s.start(&rc).has_value());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s.vm.called("run restore")) << "CPU time in the checkpoint: restore the snapshot";
  EXPECT_DOUBLE_EQ(s.st.elapsed_time, 1234);
  EXPECT_DOUBLE_EQ(s.st.last_checkpoint_elapsed_time, 1234);
  EXPECT_DOUBLE_EQ(s.st.task_cpu_time, 56.5);
  EXPECT_DOUBLE_EQ(s.st.starting_cpu_time, 56.5);
  // The job names no port, so 34001 can come only from the checkpoint. The web address is built
  // from the same number, and the remote desktop one from 34002, without a scheme.
  EXPECT_EQ(s.vm.job.pf_host_port, 34001);
  EXPECT_EQ(s.rt.web_url, "http://localhost:34001");
  EXPECT_EQ(s.rt.rd_addr, "localhost:34002");
  EXPECT_EQ(s.vm.floppy_text, "<app_init_data/>\n");
  EXPECT_EQ(read_all("shared/input.dat"), "input");
  EXPECT_EQ(s.rt.flags.reread_app_info.load(), 1);
  EXPECT_GE(s.st.random_checkpoint_offset, 0);
  EXPECT_LT(s.st.random_checkpoint_offset, 600);
  EXPECT_TRUE(s.vm.called("lower_priority"));
  // Reads the file again into a new object to show that the checkpoint on disk after start-up
  // still holds the port and the run time, not values reset by the new run.
  VBOX_CHECKPOINT after;
  ASSERT_EQ(after.parse(), 0);
  EXPECT_EQ(after.webapi_port, 34001);
  EXPECT_DOUBLE_EQ(after.elapsed_time, 1234);
}

// The first checkpoint of a run records the ports the VM was given; one that
// cannot be written ends the run as a failed checkpoint does in the loop.
TEST(StartupTest, CheckpointThatCannotBeWrittenEndsTheRun) {
  tq_test::FullFs fs;
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  // No job file is written into the slot, because the working directory moves to the small file
  // system next and the wrapper looks for its files there.
  Startup s(nullptr);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(chdir(fs.path().c_str()), 0);
  write_file("vbox_job.xml", BASIC_JOB);
  // The order matters: the job file has to be written while there is still room, and the space has
  // to be used up before start(), so that the checkpoint is the write that fails.
  ASSERT_TRUE(fs.fill());

  driver_test::StderrCapture capture;
  std::optional<TASK_END> end = s.start();
  std::string log = capture.text();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, TASK_END::TEMPORARY_EXIT);
  EXPECT_EQ(end->status, 86400);
  EXPECT_EQ(end->reason, "VM job unmanageable, restarting later.");
  EXPECT_TRUE(s.vm.called("poweroff"));
  EXPECT_NE(log.find("ERROR: Cannot write vbox_checkpoint.xml: No space left on device"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR: Checkpoint maintenance failed"), std::string::npos) << log;
  // Leaves the full file system while both directories still exist. A file system counts as busy
  // as long as it holds a process's working directory, and `fs` is destroyed after `s`, at the end
  // of the scope.
  ASSERT_EQ(chdir(s.slot.path().c_str()), 0);
}

// Without a checkpoint the VM is started by a plain run and is given no host port yet. The job
// also asks for a copy into "shared", which cannot succeed because a regular file has that name;
// start-up must carry on regardless and leave that file untouched.
TEST(StartupTest, FirstRunStartsFreshAndSharedFileIsOnlyLogged) {
  Startup s(
      "<vbox_job><enable_shared_directory/>"
      "<copy_to_shared>input.dat</copy_to_shared></vbox_job>\n");
  ASSERT_TRUE(s.ok);
  write_file("shared", "not a directory");
  write_file("input.dat", "input");
  int rc = -1;
  ASSERT_FALSE(s.start(&rc).has_value());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s.vm.called("run"));
  EXPECT_EQ(s.vm.job.pf_host_port, 0);
  EXPECT_EQ(read_all("shared"), "not a directory");
}

// One link that a guest could leave behind and the copy that would run into it.
struct GuestLinkCase {
  const char* name;
  const char* copy;     // the job's copy_to_shared entry, also the slot file copied
  const char* planted;  // the link the guest left in shared
  const char* target;   // where it points, below a directory outside the slot
};

// The guest can replace anything in "shared" between two runs of the task;
// a copy made at the next start must not land outside the slot through it.
TEST(StartupTest, CopiesIntoSharedNeverFollowGuestLinks) {
  const GuestLinkCase cases[] = {
      {"dangling link named as the copy", "input.dat", "shared/input.dat", "/planted"},
      {"link to an outside directory on the way", "sub/input.dat", "shared/sub", ""},
  };
  for (const GuestLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The job text is kept in a local string because Startup takes a plain pointer to it.
    std::string job = std::string("<vbox_job><enable_shared_directory/><copy_to_shared>") + c.copy +
                      "</copy_to_shared></vbox_job>\n";
    Startup s(job.c_str());
    ASSERT_TRUE(s.ok);
    ScratchSlot outside_dir;  // a directory of the host outside the slot
    ASSERT_TRUE(outside_dir.ok());
    // The relative paths below and the wrapper's own must resolve in the job's slot, so it is made
    // the working directory again after the second ScratchSlot was created.
    ASSERT_EQ(chdir(s.slot.path().c_str()), 0);
    const std::string outside = outside_dir.path();
    ASSERT_EQ(mkdir("shared", 0771), 0);
    // Source directory for the "sub/input.dat" row; the other row has no use for it.
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_file(c.copy, "project input");
    ASSERT_EQ(symlink((outside + c.target).c_str(), c.planted), 0);

    int rc = -1;
    ASSERT_FALSE(s.start(&rc).has_value());
    EXPECT_EQ(rc, 0);
    // Each row has its own tell-tale file: opening the dangling link for writing would create
    // "planted", and going through the linked directory would create "input.dat", both in the
    // outside directory.
    EXPECT_FALSE(file_exists(outside + "/planted"));
    EXPECT_FALSE(file_exists(outside + "/input.dat"));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and say nothing about whether it is
    // still a link.
    ASSERT_EQ(lstat(c.planted, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the guest's entry is left as it was";
  }
}

// Three entries, three outcomes: a.dat is new and gets copied, b.dat is already in "shared" and is
// skipped, and missing.dat has no source. The failed copy is logged but does not stop the start.
TEST(StartupTest, CopiesIntoSharedMakeNewFilesOnly) {
  Startup s(
      "<vbox_job><enable_shared_directory/><copy_to_shared>a.dat</copy_to_shared>"
      "<copy_to_shared>b.dat</copy_to_shared><copy_to_shared>missing.dat</copy_to_shared>"
      "</vbox_job>\n");
  ASSERT_TRUE(s.ok);
  write_file("a.dat", "fresh a");
  write_file("b.dat", "fresh b");
  ASSERT_EQ(chmod("a.dat", 0640), 0);
  ASSERT_EQ(mkdir("shared", 0771), 0);
  write_file("shared/b.dat", "guest's b");
  driver_test::StderrCapture capture;
  ASSERT_FALSE(s.start().has_value());
  std::string log = capture.text();
  EXPECT_EQ(read_all("shared/a.dat"), "fresh a");
  struct stat st;
  ASSERT_EQ(stat("shared/a.dat", &st), 0);
  // The mask drops the file type bits. 0640 is chosen because it is not what a file created with
  // 0666 or 0777 gets under the usual umask of 022 (0644 or 0755), so a copy with default
  // permissions would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the copy keeps the file's permissions";
  EXPECT_EQ(read_all("shared/b.dat"), "guest's b") << "an existing copy is left alone";
  EXPECT_FALSE(file_exists("shared/missing.dat"));
  EXPECT_NE(log.find("): Successfully copied 'a.dat' to the shared directory.\n"),
            std::string::npos)
      << log;
  // A skipped copy is not mentioned at all, neither as a success nor as a failure.
  EXPECT_EQ(log.find("'b.dat'"), std::string::npos) << log;
  EXPECT_NE(log.find("): Failed to copy 'missing.dat' to the shared directory.\n"),
            std::string::npos)
      << log;
}

// Input and expected names for one call of set_vm_names. A null `vm_name` stands for the name
// derived from the result name, which is the same in both attached rows.
struct NameCase {
  const char* name;
  bool standalone;
  int vm_image_option;
  int slot;
  const char* vm_name;
  const char* description;
  const char* image;
  const char* floppy;
};

// Calls set_vm_names directly, without a start-up. Attached, the slot number goes into the
// floppy's name and a nonzero image option into the disk's: option 3 in slot 0 gives
// vm_image_3.vdi and vm_floppy_0.img. Standalone, neither number shows up.
TEST(SetVmNames, StandaloneAndAttached) {
  const NameCase cases[] = {
      {"standalone ignores --vmimage", true, 3, 2, "orvex_standalone", "standalone", "vm_image.vdi",
       "vm_floppy.img"},
      {"attached", false, 0, 2, nullptr, "wu_1_0", "vm_image.vdi", "vm_floppy_2.img"},
      {"attached with --vmimage", false, 3, 0, nullptr, "wu_1_0", "vm_image_3.vdi",
       "vm_floppy_0.img"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    WRAPPER_STATE st;
    ScriptedVm vm;
    vm.job.enable_floppyio = true;
    vm.job.enable_cache_disk = true;
    strlcpy(st.init_data_copy.result_name, "wu_1_0", sizeof st.init_data_copy.result_name);
    st.init_data_copy.slot = c.slot;
    st.settings.vm_image_option = c.vm_image_option;
    set_vm_names(st, vm, c.standalone);
    if (c.vm_name) {
      EXPECT_EQ(vm.vm_name, c.vm_name);
    } else {
      EXPECT_EQ(vm.vm_name, "orvex_eaf42319cf364e86");  // md5 of the result name
      // Six characters of "orvex_" and 16 hex digits: just half of the 32 digits of an md5 are
      // used.
      EXPECT_EQ(vm.vm_name.size(), 22u);
    }
    EXPECT_EQ(vm.vm_description, c.description);
    EXPECT_EQ(vm.image_filename, c.image);
    EXPECT_EQ(vm.floppy_image_filename, c.floppy);
    EXPECT_EQ(vm.cache_disk_filename, "vm_cache.vdi");
    EXPECT_EQ(vm.iso_image_filename, "");
  }
}

TEST(VmCpuCount, OptionWinsOverInitData) {
  struct Case {
    double init_ncpus, option;
    const char* expected;
  };
  const Case cases[] = {{1, 2.5, "3"}, {4, 0.5, "1"}, {1, 0, "1"},
                        {4, 0, "4"},   {2.2, 0, "3"}, {0, 0, "1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(vm_cpu_count_for(c.init_ncpus, c.option), c.expected)
        << c.init_ncpus << " " << c.option;
  }
}

TEST(RandomCheckpointOffset, SameSecondSameOffsetWithoutImage) {
  ScratchSlot slot;
  ASSERT_TRUE(slot.ok());
  // Both calls fall in the same second unless a second boundary lies between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t t0 = time(nullptr);
    double a = pick_random_checkpoint_offset();
    double b = pick_random_checkpoint_offset();
    // The second changed during the two calls, so the offsets may rightly differ; the pair is
    // thrown away and tried again.
    if (time(nullptr) != t0) continue;
    EXPECT_EQ(a, b);
    EXPECT_GE(a, 0);
    EXPECT_LT(a, 600);
    return;
  }
  // Reached when all three attempts crossed a second boundary; failing is better than passing
  // without having compared anything.
  FAIL() << "could not stay within one second";
}

}  // namespace
