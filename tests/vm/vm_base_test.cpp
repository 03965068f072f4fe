// The operations VM_BASE implements itself: the start-up sequence `run`
// (driven through a scripted subclass), the log checks, the version
// comparison, the log readers with their incremental copy, the guest log
// relay, the floppy delegation and the hypervisor log report.
#include "vm/vm_base.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "runtime/orvex_api.h"
#include "support/error_numbers.h"
#include "tests/vm/sim_clock.h"
#include "tests/vm/vm_fixture.h"
#include "vm/log_mirror.h"
#include "vm/vbox/vbox_vm.h"

namespace {

using vmtest::read_all;
using vmtest::write_all;

// A VM whose hypervisor operations only record that they ran and answer
// what the test scripted.
class SCRIPTED_VM : public VM_BASE {
 public:
  // Answers of the scripted operations. With these defaults each operation succeeds and the VM
  // counts as registered, so a plain `run(false)` goes is_vm_registered, poll, start; a test
  // changes just the answers its branch needs.
  int registered_rc = 0;
  bool disk_registered = false;
  int register_rc = 0, create_rc = 0, stale_rc = 0, poweroff_rc = 0, restore_rc = 0, start_rc = 0;
  // Copied into `online` by `poll`, so a test can let `run` find a VM still running from earlier
  // without any process behind it.
  bool online_after_poll = false;
  // Names of the recorded operations in call order. Tests compare the whole vector, so an extra,
  // missing or swapped call fails as much as a wrong result.
  std::vector<std::string> calls;

  int initialize() override { return note("initialize", 0); }
  int create_vm() override { return note("create_vm", create_rc); }
  int register_vm() override { return note("register_vm", register_rc); }
  // The flag becomes part of the recorded name, so an expected call list also checks whether the
  // media were to be deleted.
  int deregister_vm(bool delete_media) override {
    return note(delete_media ? "deregister_vm(delete)" : "deregister_vm", 0);
  }
  int remove_stale_registration() override { return note("remove_stale_registration", stale_rc); }
  // Sets `online` before it returns, as the code after a poll decides by that member and not by
  // the return value, which is 0 in any case.
  int poll(bool log_state) override {
    online = online_after_poll;
    return note(log_state ? "poll(log)" : "poll", 0);
  }
  int start() override { return note("start", start_rc); }
  int stop() override { return note("stop", 0); }
  int poweroff() override { return note("poweroff", poweroff_rc); }
  int pause() override { return note("pause", 0); }
  int resume() override { return note("resume", 0); }
  int take_snapshot(double) override { return note("take_snapshot", 0); }
  int restore_snapshot() override { return note("restore_snapshot", restore_rc); }
  void on_status_report() override {}
  int is_vm_registered() override { return note("is_vm_registered", registered_rc); }
  bool check_host_ready(std::string&) override { return true; }
  // The answer is a bool, so it can't be passed through `note`, which returns an int code; the
  // call is recorded first and the scripted value returned separately.
  bool is_disk_registered() override {
    note("is_disk_registered", 0);
    return disk_registered;
  }
  // The queries and setters from here on, and `on_status_report` and `check_host_ready` above, are
  // not recorded: a call to one of them doesn't show up in `calls` and can't break an expected
  // list.
  int query_network_bytes_sent(double&) override { return 0; }
  int query_network_bytes_received(double&) override { return 0; }
  int query_vm_exit_code(int& code) override {
    code = exit_code;
    return 0;
  }
  double query_vm_cpu_time() override { return 0; }
  int set_network_enabled(bool) override { return 0; }
  int set_cpu_limit(int) override { return 0; }
  int set_network_limit(int) override { return 0; }
  void lower_vm_priority() override {}
  void restore_vm_priority() override {}
  const char* hypervisor_name() const override { return "Hypervisor"; }
  const char* vm_log_file_name() const override { return "VBox.log"; }
  using VM_BASE::is_vm_configuration_available;
  START_FAILURE start_failure() override { return START_FAILURE::NONE; }
  bool log_shows_host_out_of_memory() override { return false; }

  // Handed out by `query_vm_exit_code`; the log report test sets it between two reports.
  int exit_code = 0;

 private:
  // Records the call and passes `rc` through, which lets an override log itself and answer in one
  // expression.
  int note(const char* what, int rc) {
    calls.push_back(what);
    return rc;
  }
};

// Fixture with one scripted VM named "orvex_test". The name matters: the VM's directory, its log
// and its .vbox settings file are all looked up under that name in the slot.
class VboxBaseTest : public vmtest::VmFixture {
 protected:
  void SetUp() override {
    VmFixture::SetUp();
    vm.vm_name = "orvex_test";
  }
  // The VM's own log, where VirtualBox writes it.
  std::string vm_log_path() { return slot + "/orvex_test/Logs/VBox.log"; }
  // The mkdir results are ignored on purpose: a test that calls this once per case finds the
  // directories already there, and a real failure shows up when the log is read back.
  void make_vm_log(const std::string& text) {
    mkdir((slot + "/orvex_test").c_str(), 0755);
    mkdir((slot + "/orvex_test/Logs").c_str(), 0755);
    write_all(vm_log_path(), text);
  }
  // Shared by the steps of one test. Tests that loop over cases and need fresh log or call state
  // build their own SCRIPTED_VM instead.
  SCRIPTED_VM vm;
};

// ---------------------------------------------------------------------------
// run

struct RUN_CASE {
  const char* name;
  // Answer to the registration query, the first branch point: 0 means registered, ERR_NOT_FOUND
  // leads on to registering or creating, and the other codes used in the table end the run.
  int registered_rc;
  // Whether a settings file is put into the slot, which makes `run` register the VM rather than
  // create it.
  bool config_file;
  // Matters only when the VM is neither registered nor has a settings file; a disk still
  // registered must then be removed before creating.
  bool disk_registered;
  int register_rc, stale_rc, create_rc;
  bool register_only;
  bool online;
  int poweroff_rc;
  bool restore;
  int restore_rc;
  // Not always the code of the failing step: a poweroff answering ERR_KILL becomes ERR_NOT_EXITED,
  // and a registration query answering ERR_TIMEOUT becomes ERR_RECOVERABLE, while create,
  // register, stale removal and restore errors come back unchanged.
  int expected_rc;
  // The complete list of calls. It ends at the step that fails, which proves that nothing after it
  // was tried.
  std::vector<std::string> expected_calls;
};

// Not 0, so a result of 7 shows that `run` returned the answer of `start` itself and not a general
// success.
const int kStart = 7;  // what the scripted start answers

// The entries are positional, in the order of RUN_CASE's fields, so a new field has to be added to
// each of them in the same place. Example, "stale removal fails": the query gives ERR_NOT_FOUND,
// there is no settings file, the disk is registered, and removal answers -9; `run` returns -9 and
// create_vm is not called.
const RUN_CASE kRunCases[] = {
    {"registration query timed out",
     ERR_TIMEOUT,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     ERR_RECOVERABLE,
     {"is_vm_registered"}},
    {"registered",
     0,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     kStart,
     {"is_vm_registered", "poll", "start"}},
    {"no clear answer touches nothing",
     ERR_VM_SESSION_LOCKED,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     ERR_VM_REGISTRATION_UNKNOWN,
     {"is_vm_registered"}},
    {"another task's VM of the name is left alone",
     ERR_VM_NOT_OURS,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     ERR_VM_NOT_OURS,
     {"is_vm_registered"}},
    {"configuration in slot is registered",
     ERR_NOT_FOUND,
     true,
     true,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     kStart,
     {"is_vm_registered", "register_vm", "poll", "start"}},
    {"registration fails",
     ERR_NOT_FOUND,
     true,
     false,
     -5,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     -5,
     {"is_vm_registered", "register_vm"}},
    {"created",
     ERR_NOT_FOUND,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     kStart,
     {"is_vm_registered", "is_disk_registered", "create_vm", "poll", "start"}},
    {"stale disk removed first",
     ERR_NOT_FOUND,
     false,
     true,
     0,
     0,
     0,
     false,
     false,
     0,
     false,
     0,
     kStart,
     {"is_vm_registered", "is_disk_registered", "remove_stale_registration", "create_vm", "poll",
      "start"}},
    {"stale removal fails",
     ERR_NOT_FOUND,
     false,
     true,
     0,
     -9,
     0,
     false,
     false,
     0,
     false,
     0,
     -9,
     {"is_vm_registered", "is_disk_registered", "remove_stale_registration"}},
    {"creation fails",
     ERR_NOT_FOUND,
     false,
     false,
     0,
     0,
     ERR_INVALID_PARAM,
     false,
     false,
     0,
     false,
     0,
     ERR_INVALID_PARAM,
     {"is_vm_registered", "is_disk_registered", "create_vm"}},
    {"register only after creating",
     ERR_NOT_FOUND,
     false,
     false,
     0,
     0,
     0,
     true,
     false,
     0,
     false,
     0,
     ERR_VM_REGISTERED_ONLY,
     {"is_vm_registered", "is_disk_registered", "create_vm"}},
    {"register only when registered",
     0,
     false,
     false,
     0,
     0,
     0,
     true,
     false,
     0,
     false,
     0,
     ERR_VM_REGISTERED_ONLY,
     {"is_vm_registered"}},
    {"leftover running VM powered off",
     0,
     false,
     false,
     0,
     0,
     0,
     false,
     true,
     0,
     false,
     0,
     kStart,
     {"is_vm_registered", "poll", "poweroff", "start"}},
    {"leftover VM fails to power off",
     0,
     false,
     false,
     0,
     0,
     0,
     false,
     true,
     ERR_KILL,
     false,
     0,
     ERR_NOT_EXITED,
     {"is_vm_registered", "poll", "poweroff"}},
    {"restore before start",
     0,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     true,
     0,
     kStart,
     {"is_vm_registered", "poll", "restore_snapshot", "start"}},
    {"restore fails",
     0,
     false,
     false,
     0,
     0,
     0,
     false,
     false,
     0,
     true,
     -3,
     -3,
     {"is_vm_registered", "poll", "restore_snapshot"}},
};

// Runs the table, each row with its own VM object so that recorded calls and `online` don't carry
// over. The settings file is the one thing rows share through the disk, hence the removal at the
// end of the loop.
TEST_F(VboxBaseTest, RunFollowsEachBranch) {
  for (const RUN_CASE& c : kRunCases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_VM v;
    v.vm_name = "orvex_test";
    // Starts from a target that is wrong by design; the check below then proves that `run` set it
    // to the VM name.
    v.vm_target = "stale-uuid";
    v.registered_rc = c.registered_rc;
    v.disk_registered = c.disk_registered;
    v.register_rc = c.register_rc;
    v.stale_rc = c.stale_rc;
    v.create_rc = c.create_rc;
    v.register_only = c.register_only;
    v.online_after_poll = c.online;
    v.poweroff_rc = c.poweroff_rc;
    v.restore_rc = c.restore_rc;
    v.start_rc = kStart;
    std::string dir = slot + "/orvex_test";
    // The content is never parsed here; the scripted `register_vm` ignores it and the presence of
    // the file is what selects the branch.
    if (c.config_file) {
      mkdir(dir.c_str(), 0755);
      write_all(dir + "/orvex_test.vbox", "settings");
    }
    EXPECT_EQ(v.run(c.restore), c.expected_rc);
    EXPECT_EQ(v.calls, c.expected_calls);
    // Rows that end before the poll are left out, as they don't get as far as using the target.
    if (std::find(v.calls.begin(), v.calls.end(), "poll") != v.calls.end()) {
      EXPECT_EQ(v.vm_target, "orvex_test");  // a stale UUID never reaches start
    }
    // Without this the next row would find a settings file and take the register branch. The file
    // goes first because rmdir only removes an empty directory; in rows that made neither, both
    // calls just fail.
    remove((dir + "/orvex_test.vbox").c_str());
    rmdir(dir.c_str());
  }
}

// A client that is gone or wants the task to quit gets no freshly started VM;
// the client is asked only once the VM would be started.
TEST_F(VboxBaseTest, RunDoesNotStartWhenTheClientWantsTheTaskToEnd) {
  for (bool wants_stop : {true, false}) {
    SCOPED_TRACE(wants_stop);
    SCRIPTED_VM v;
    v.vm_name = "orvex_test";
    std::vector<std::string> calls_when_asked;
    // Takes a copy of the call list at the moment of the question, which shows when it was asked.
    // Were it not asked at all, the copy would stay empty and the comparison below would fail.
    v.task.client_wants_stop = [&] {
      calls_when_asked = v.calls;
      return wants_stop;
    };
    // `start_rc` is left at 0, so 0 here means the VM was started, and ERR_RECOVERABLE that the
    // run gave up before it.
    EXPECT_EQ(v.run(true), wants_stop ? ERR_RECOVERABLE : 0);
    std::vector<std::string> before_start = {"is_vm_registered", "poll", "restore_snapshot"};
    EXPECT_EQ(calls_when_asked, before_start);
    // The same list serves both rounds: the steps before the start are equal, and only a client
    // that wants to go on gets the start added.
    if (!wants_stop) before_start.push_back("start");
    EXPECT_EQ(v.calls, before_start);
  }
}

// The wait at the end of a clean-up is taken on the VM's clock, after the VM
// is gone from VirtualBox, and lasts while the VM process does, 5 s at most.
TEST_F(VboxBaseTest, CleanupPowersOffDeletesWithMediaThenWaitsForTheVmProcess) {
  struct Case {
    const char* name;
    bool has_process;
    // Counts pauses on the simulated clock, so 0 means the process has ended before the clean-up
    // begins.
    int ends_after_pauses;  // -1: never
    // Expected sum of the pauses in simulated seconds. Three pauses make 0.3, so one pause is 0.1
    // s.
    double waited;
    bool reaped = true;  // false: it ends and stays a zombie until the case is over
  } cases[] = {
      {"no process id", false, -1, 0},
      {"process already gone", true, 0, 0},
      {"process ended, not reaped yet", true, 0, 0, false},
      {"process ends during the wait", true, 3, 0.3},
      {"process ends during the wait, not reaped", true, 3, 0.3, false},
      {"process never ends", true, -1, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_VM v;
    vmtest::SIM_CLOCK clock;
    pid_t child = 0;
    if (c.has_process) {
      // A real process is needed because the wait looks at a process id. The child loops around
      // pause(), which returns after a handled signal, so it can't fall through into the rest of
      // the test and run it a second time.
      child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      v.vm_pid = child;
    }
    // Ends the child and returns only once it has really ended; kill alone just sends the signal,
    // and a clean-up that looked too early would take one pause more.
    auto end_child = [&] {
      if (child > 0) {
        kill(child, SIGKILL);
        if (c.reaped) {
          waitpid(child, nullptr, 0);
          // Marks the child as done. After waitpid the id may be given to another process, so
          // `reap_child` must not signal it again.
          child = 0;
        } else {
          // Ended: its parent (this test) has not reaped it.
          siginfo_t info;
          // WNOWAIT waits for the end but leaves the zombie in place. Its id still exists, so a
          // bare kill(pid, 0) would succeed; the cases with `reaped` false expect the clean-up to
          // count such a process as gone.
          waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
        }
      }
    };
    // Run after the clean-up in every case: it ends a child that is still running, collects a
    // zombie, and does nothing if there was no child or it is already reaped. SIGKILL on a zombie
    // has no effect.
    auto reap_child = [&] {
      if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = 0;
      }
    };
    if (c.ends_after_pauses == 0) end_child();
    std::vector<std::string> calls_before_pause;
    // Called by the clock at each pause. The first call keeps the list of operations done so far,
    // which must already hold both the poweroff and the deregistration.
    clock.on_pause = [&] {
      if (calls_before_pause.empty()) calls_before_pause = v.calls;
      // The count includes the pause being taken: with 3 the child ends during the third pause,
      // and the wait stops at 0.3 s. A value of -1 matches no count.
      if (static_cast<int>(clock.pauses.size()) == c.ends_after_pauses) end_child();
    };
    v.set_clock(clock);
    v.cleanup();
    reap_child();
    const std::vector<std::string> expected = {"poweroff", "deregister_vm(delete)"};
    EXPECT_EQ(v.calls, expected);
    double waited = 0;
    for (double p : clock.pauses) waited += p;
    // The tolerance is half a pause, so one pause too many, 0.4 instead of 0.3, fails while
    // rounding in the sum doesn't.
    EXPECT_NEAR(waited, c.waited, 0.05);
    // With no pause the snapshot was never taken, so there is nothing to compare.
    if (!clock.pauses.empty()) {
      EXPECT_EQ(calls_before_pause, expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Log checks and version

// VirtualBox's log texts, each read as the failure it names; the order of the
// checks decides when a line names two.
TEST(VboxLogChecks, StartFailureAndOutOfMemoryAreReadFromTheLog) {
  struct CASE {
    const char* text;
    START_FAILURE failure;
    // The guest running out of memory is a separate question from a failed start:
    // EXIT_OUT_OF_MEMORY sets this flag and leaves the start failure at NONE.
    bool guest_oom;
  } cases[] = {
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", START_FAILURE::HWACCEL_DISABLED, false},
      {"VERR_SVM_DISABLED", START_FAILURE::HWACCEL_DISABLED, false},
      {"VERR_VMX_MSR_VMXON_DISABLED", START_FAILURE::HWACCEL_DISABLED, false},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", START_FAILURE::HWACCEL_DISABLED, false},
      {"VERR_VMX_IN_VMX_ROOT_MODE", START_FAILURE::HWACCEL_IN_USE, false},
      {"VERR_SVM_IN_USE", START_FAILURE::HWACCEL_IN_USE, false},
      {"VERR_VMX_NO_VMX", START_FAILURE::HWACCEL_UNSUPPORTED, false},
      {"VERR_SVM_NO_SVM", START_FAILURE::HWACCEL_UNSUPPORTED, false},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", START_FAILURE::POWER_UP,
       false},
      {"VERR_EM_NO_MEMORY", START_FAILURE::HOST_OUT_OF_MEMORY, false},
      {"VERR_NO_MEMORY", START_FAILURE::HOST_OUT_OF_MEMORY, false},
      {"VERR_NET_ADDRESS_IN_USE", START_FAILURE::HOST_PORT_IN_USE, false},
      {"EXIT_OUT_OF_MEMORY", START_FAILURE::NONE, true},
      {"", START_FAILURE::NONE, false},
      {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=E_FAIL (0X80004005))",
       START_FAILURE::HWACCEL_UNSUPPORTED, false},
      {"all fine, VINF_SUCCESS", START_FAILURE::NONE, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text);
    // The real VirtualBox class, since SCRIPTED_VM answers these checks with constants.
    vboxmanage::VBOX_VM vm;
    // The log text is set directly, so no file is read. The words around it show that the match
    // works in the middle of a line. In the line with "Power up failed" and VERR_VMX_NO_VMX both
    // texts match, and the more exact HWACCEL_UNSUPPORTED must win over POWER_UP.
    vm.vm_log = std::string("00:00:01.000000 HM: something ") + c.text + " here\n";
    // Compared as ints, which gives a readable number when the check fails.
    EXPECT_EQ(static_cast<int>(vm.start_failure()), static_cast<int>(c.failure));
    EXPECT_EQ(vm.log_shows_host_out_of_memory(), c.failure == START_FAILURE::HOST_OUT_OF_MEMORY);
    EXPECT_EQ(vm.log_shows_guest_out_of_memory(), c.guest_oom);
  }
}

TEST_F(VboxBaseTest, VersionComparisonIsStrictlyNewer) {
  struct CASE {
    // The full output text, of which the part after "(Version: " is read. Text without that
    // prefix, with a word before the number, or with only two numbers such as 7.0 gives false,
    // even though 7 is more than 4.
    const char* version_text;
    int major, minor, release;
    // An equal version is not newer. The parts are weighed from the left: 5.0.0 is newer than
    // 4.9.9 because 5 beats 4, whatever follows.
    bool newer;
  } cases[] = {
      {"VirtualBox VboxManage Interface (Version: 4.2.0r80737)", 4, 2, 0, false},
      {"VirtualBox VboxManage Interface (Version: 4.2.1r80871)", 4, 2, 0, true},
      {"VirtualBox VboxManage Interface (Version: 4.3.0r89960)", 4, 3, 0, false},
      {"VirtualBox VboxManage Interface (Version: 4.3.0r89960)", 4, 2, 0, true},
      {"VirtualBox VboxManage Interface (Version: 7.0.14r161095)", 4, 3, 0, true},
      {"VirtualBox VboxManage Interface (Version: 3.9.99)", 4, 2, 0, false},
      {"VirtualBox VboxManage Interface (Version: 4.1.30)", 4, 2, 0, false},
      {"VirtualBox VboxManage Interface (Version: 5.0.0)", 4, 9, 9, true},
      {"VirtualBox VboxManage Interface (Version: WARNING 7.0.14)", 4, 2, 0, false},
      {"VirtualBox VboxManage Interface (Version: 7.0)", 4, 2, 0, false},
      {"7.0.14r161095", 4, 2, 0, false},
      {"", 4, 2, 0, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.version_text);
    vboxmanage::VBOX_VM vbox;
    vbox.vbox_version_text = c.version_text;
    EXPECT_EQ(vbox.virtualbox_version_newer_than(c.major, c.minor, c.release), c.newer);
  }
}

// The versions known not to run jobs are matched anywhere in the text, so a
// later version that contains one ("14.3.0") is refused as well.
TEST(VboxVersion, KnownBadVersionsAreFoundInTheVersionText) {
  // Each text with whether it must be refused. An empty text, where no version is known, is not
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"VirtualBox VboxManage Interface (Version: 4.2.18r88780)", true},
      {"VirtualBox VboxManage Interface (Version: 4.2.6r82870)", true},
      {"VirtualBox VboxManage Interface (Version: 14.3.0r1)", true},
      {"VirtualBox VboxManage Interface (Version: 7.0.14r161095)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    vboxmanage::VBOX_VM vm;
    vm.vbox_version_text = c.first;
    EXPECT_EQ(vm.hypervisor_version_unsupported(), c.second) << c.first;
  }
}

TEST(VboxTimestamp, ParsesAndOrdersLexicographically) {
  struct CASE {
    const char* a;
    const char* b;
    // Equal times are not newer, which is what keeps an entry from being reported twice. A larger
    // unit outweighs the smaller ones: 00:01:00.000000 is newer than 00:00:59.999999.
    bool a_newer;
  } cases[] = {
      {"00:00:02.000000 x", "00:00:01.999999 x", true},
      {"00:01:00.000000 x", "00:00:59.999999 x", true},
      {"01:00:00.000000 x", "00:59:59.999999 x", true},
      {"00:00:01.000001 x", "00:00:01.000000 x", true},
      {"00:00:01.000000 x", "00:00:01.000000 x", false},
      {"00:00:01.000000 x", "00:00:01.000001 x", false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    VBOX_TIMESTAMP a, b;
    ASSERT_TRUE(a.parse(c.a));
    ASSERT_TRUE(b.parse(c.b));
    EXPECT_EQ(a.newer_than(b), c.a_newer);
  }
  // A line without a leading time is refused, and the object is then no newer than a fresh one, so
  // such a line can't pass as a new entry.
  VBOX_TIMESTAMP t;
  EXPECT_FALSE(t.parse("VMMDev: Guest Log: no time"));
  EXPECT_FALSE(t.newer_than(VBOX_TIMESTAMP()));
}

// ---------------------------------------------------------------------------
// Log readers

TEST_F(VboxBaseTest, ReadVmLogCopiesAndCutsTheTailAtALineStart) {
  // About twelve times the tail limit of 8192, in numbered lines, so a tail taken from the wrong
  // place can't match by chance.
  std::string log;
  for (int i = 0; log.size() < 100000; ++i) {
    log += "00:00:" + std::to_string(i / 1000) + "." + std::to_string(i % 1000) + " line number " +
           std::to_string(i) + "\n";
  }
  make_vm_log(log);

  std::string tail;
  EXPECT_EQ(vm.read_vm_log(tail, true, 8192), 0);
  EXPECT_EQ(read_all(slot + "/VBox.log"), log);
  ASSERT_FALSE(tail.empty());
  EXPECT_LE(tail.size(), 8192u);
  // The tail must be the exact end of the log. The check after it looks at the byte just before
  // the tail: a newline there means the partly cut first line was dropped.
  EXPECT_EQ(log.compare(log.size() - tail.size(), tail.size(), tail), 0);
  EXPECT_EQ(log[log.size() - tail.size() - 1], '\n');

  // With the flag false the size limit doesn't apply: the same 8192 is passed and the full 100000
  // bytes or more come back.
  std::string whole;
  EXPECT_EQ(vm.read_vm_log(whole, false, 8192), 0);
  EXPECT_EQ(whole, log);
}

TEST_F(VboxBaseTest, ReadersOnMissingLogs) {
  // The text starts out filled before each read to prove that a reader clears it even when there
  // is no log. A missing VM or service log counts as an empty one and gives 0; only the trace log
  // reports ERR_NOT_FOUND.
  std::string text = "stale";
  EXPECT_EQ(vm.read_vm_log(text, true, 8192), 0);
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_EQ(vm.read_service_log(text, true, 8192), 0);
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_EQ(vm.read_trace_log(text, true, 8192), ERR_NOT_FOUND);
  EXPECT_EQ(text, "");

  // A short tail is not cut; a long line without newline becomes empty.
  write_all(slot + "/vbox_trace.txt", "first\nsecond\n");
  EXPECT_EQ(vm.read_trace_log(text, true, 8192), 0);
  EXPECT_EQ(text, "first\nsecond\n");
  // 9000 bytes exceed the limit of 8192, so the tail has to be cut, and with no newline in it
  // there is no line start to cut at.
  write_all(slot + "/vbox_trace.txt", std::string(9000, 'x'));
  EXPECT_EQ(vm.read_trace_log(text, true, 8192), 0);
  EXPECT_EQ(text, "");
}

TEST_F(VboxBaseTest, ServiceLogComesFromTheUserHome) {
  vm.vbox_user_home = home;
  // The service log lies in the VirtualBox home and not in the slot; reading it leaves a copy in
  // the slot, as with the VM log.
  write_all(home + "/VBoxSVC.log", "00:00:00.1 service started\n");
  std::string text;
  EXPECT_EQ(vm.read_service_log(text, true, 8192), 0);
  EXPECT_EQ(text, "00:00:00.1 service started\n");
  EXPECT_EQ(read_all(slot + "/VBoxSVC.log"), text);
}

// The local copy follows the VM log through every way a log changes.
TEST_F(VboxBaseTest, LocalCopyFollowsTheLogThroughEveryChange) {
  struct CASE {
    const char* name;
    // Gets the paths of the VM's log and of its copy in the slot and alters one of them between
    // two reads.
    void (*change)(const std::string& log, const std::string& copy);
  } cases[] = {
      {"appended", [](const std::string& log,
                      const std::string&) { vmtest::append_all(log, "00:00:09.0 more\n"); }},
      {"truncated and rewritten shorter",
       [](const std::string& log, const std::string&) { write_all(log, "00:00:00.1 new\n"); }},
      {"rotated to a new file",
       [](const std::string& log, const std::string&) {
         // The old file lives on under another name, so the path now leads to a different file
         // that is also longer than the old one; size alone would look like an append.
         rename(log.c_str(), (log + ".1").c_str());
         write_all(log, "00:00:00.2 rotated log with other first line and more bytes in it\n");
       }},
      {"rewritten in place, longer",
       [](const std::string& log, const std::string&) {
         std::string text = read_all(log);
         // The same file grows while its first byte changes. Copying just the added bytes would
         // leave the old first byte in the copy.
         text[0] = '9';
         write_all(log, text + "00:00:10.0 extra\n");
       }},
      {"copy changed by someone else",
       [](const std::string&, const std::string& copy) { vmtest::append_all(copy, "junk"); }},
      {"copy replaced by someone else",
       [](const std::string&, const std::string& copy) {
         remove(copy.c_str());
         write_all(copy, "other file entirely, different length\n");
       }},
      {"copy deleted", [](const std::string&, const std::string& copy) { remove(copy.c_str()); }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_VM v;
    v.vm_name = "orvex_test";
    make_vm_log("00:00:00.0 Log opened\n00:00:00.1 Process ID: 42\n");
    std::string text;
    // The first read makes the copy and lets `v` remember its state; the change then happens
    // behind its back.
    v.read_vm_log(text, true, 8192);
    ASSERT_EQ(read_all(slot + "/VBox.log"), read_all(vm_log_path()));
    c.change(vm_log_path(), slot + "/VBox.log");
    // Reads the whole log, so the returned text can be compared with the file as well as the copy.
    v.read_vm_log(text, false, 0);
    EXPECT_EQ(read_all(slot + "/VBox.log"), read_all(vm_log_path()));
    EXPECT_EQ(text, read_all(vm_log_path()));
    // Only the rotation case leaves this file; in the others the call fails without effect.
    remove((vm_log_path() + ".1").c_str());
  }
}

// The copy is not redone on every read: bytes already copied are left alone.
TEST_F(VboxBaseTest, LocalCopyOnlyTakesTheNewBytes) {
  // 200001 bytes with the newline, the offset at which the appended line must start in the copy.
  make_vm_log(std::string(200000, 'a') + "\n");
  std::string text;
  vm.read_vm_log(text, true, 8192);
  // Mark the copy without changing its size; a full copy would undo the mark.
  {
    // The stream's scope ends before the next read, which closes the file and writes the mark out.
    std::fstream f(slot + "/VBox.log", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('M');
  }
  vmtest::append_all(vm_log_path(), "00:00:01.0 new line\n");
  vm.read_vm_log(text, true, 8192);
  std::string copy = read_all(slot + "/VBox.log");
  // The new line has 20 bytes, making 200021 in all. This one is an ASSERT because the index and
  // the substr below need a copy of at least that length; substr throws past the end.
  ASSERT_EQ(copy.size(), 200001u + 20u);
  EXPECT_EQ(copy[1000], 'M');
  EXPECT_EQ(copy.substr(200001), "00:00:01.0 new line\n");
}

TEST_F(VboxBaseTest, LocalCopyIsNotWrittenThroughASymlink) {
  make_vm_log("00:00:00.0 Log opened\n");
  std::string outside = root + "/outside.txt";
  write_all(outside, "keep");
  // The link stands where the copy would be made and leads to a file beyond the slot.
  ASSERT_EQ(symlink(outside.c_str(), (slot + "/VBox.log").c_str()), 0);
  std::string text;
  vm.read_vm_log(text, true, 8192);
  EXPECT_EQ(read_all(outside), "keep");
  // Neither the log's line nor "keep" is returned: the link isn't followed for reading either.
  EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------------------
// Guest log entries

TEST_F(VboxBaseTest, GuestLogEntriesAreReportedOnceEach) {
  make_vm_log(
      "00:00:01.000000 VMMDev: Guest Log: booted\n"
      "00:00:01.500000 Other line\n"
      "00:00:02.000000 VMMDev: Guest Log: step one\n");
  std::string err;
  {
    // Error output is caught while this object lives, so the text is fetched inside the block.
    vmtest::STDERR_CAPTURE cap(root + "/stderr1");
    vm.report_guest_log_entries();
    // The second pass finds nothing new and must print nothing; the counts of exactly 1 below
    // cover both passes.
    vm.report_guest_log_entries();
    err = cap.text();
  }
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: booted\n"), 1) << err;
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: step one\n"), 1) << err;
  EXPECT_EQ(vmtest::count_of(err, "Other line"), 0);
  EXPECT_LT(err.find("booted"), err.find("step one"));

  // Same time as the last one reported: not again. Later: yes. A line still
  // being written (no newline yet) waits until it is complete.
  vmtest::append_all(vm_log_path(),
                     "00:00:02.000000 VMMDev: Guest Log: same time\n"
                     "00:00:03.000000 VMMDev: Guest Log: later\n"
                     "00:00:04.000000 VMMDev: Guest Log: half");
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr2");
    vm.report_guest_log_entries();
    err = cap.text();
  }
  EXPECT_EQ(vmtest::count_of(err, "same time"), 0) << err;
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: later\n"), 1) << err;
  EXPECT_EQ(vmtest::count_of(err, "half"), 0) << err;

  // Completes the line left open at 00:00:04. Had the earlier pass taken over that time, the
  // finished line would now count as seen and be lost.
  vmtest::append_all(vm_log_path(), " written\n");
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr3");
    vm.report_guest_log_entries();
    vm.report_guest_log_entries();
    err = cap.text();
  }
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: half written\n"), 1) << err;
  // The time of the last entry reported, 00:00:04, is what later entries are compared with.
  EXPECT_EQ(vm.last_guest_log_time.seconds, 4);
}

// A guest that floods its log: each pass shows what fits its budget and one
// line for the rest; the entries left out are not shown at a later pass.
TEST_F(VboxBaseTest, GuestLogFloodIsBoundedPerPass) {
  struct CASE {
    const char* name;
    int lines;
    size_t text_size;  // of each entry's text
    // How many entries get through. Two limits apply: the short lines stop at the line limit, the
    // 1500-byte ones at the byte limit after 2 of 6.
    int shown;
  } cases[] = {
      {"many short lines", 200, 10, VM_BASE::GUEST_LOG_LINES_PER_PASS},
      {"a few long lines", 6, 1500, 2},
      {"within the budget", 5, 10, 5},
  };
  // One VM and one log serve all cases, so each case's entries must be newer than those of the
  // case before.
  make_vm_log("00:00:00.000000 Log opened\n");
  int pass = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    for (int i = 0; i < c.lines; i++) {
      char stamp[32];
      // The hour comes from the pass and the rest from the entry. Entry 75 of the first case gets
      // 01:01:15.000000; its last, 199, gets 01:03:19.000000, and the second case begins at
      // 02:00:00.000000, so times rise throughout.
      snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06d", pass + 1, i / 60, i % 60, 0);
      log += std::string(stamp) + " VMMDev: Guest Log: " + std::string(c.text_size, 'x') + " #" +
             std::to_string(i) + "\n";
    }
    vmtest::append_all(vm_log_path(), log);
    pass++;
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr_flood" + std::to_string(pass));
      vm.report_guest_log_entries();
      // Must add neither left-out entries nor a second summary line.
      vm.report_guest_log_entries();
      err = cap.text();
    }
    int left = c.lines - c.shown;
    // Counts the entries alone: their text begins with x, while the summary begins with a number,
    // such as "4 more entries (" for 6 lines with 2 shown.
    EXPECT_EQ(vmtest::count_of(err, "Guest Log: x"), c.shown) << err.substr(0, 3000);
    if (left) {
      EXPECT_EQ(vmtest::count_of(err, "Guest Log: " + std::to_string(left) + " more entries ("), 1)
          << err.substr(0, 3000);
    } else {
      EXPECT_EQ(vmtest::count_of(err, "more entries"), 0) << err;
    }
    // Bounds the whole output: the byte budget, 40 bytes of prefix for each shown line and the
    // summary, and 200 to spare. With 2 shown that is 320 bytes above the budget.
    EXPECT_LE(err.size(), VM_BASE::GUEST_LOG_BYTES_PER_PASS + 40u * (c.shown + 1) + 200);
  }
}

// A VM started again writes a new log whose times restart near zero: its
// entries are reported although they look older than the last one of the
// previous log, while an older time in the same log still counts as seen.
TEST_F(VboxBaseTest, GuestLogEntriesOfANewLogAreReported) {
  struct CASE {
    const char* name;
    void (*change)(const std::string& log);
    // Whether "again", stamped 00:00:01, is shown after an entry stamped 05:00:00.
    bool reported;
  } cases[] = {
      {"rotated by the next VM process",
       [](const std::string& log) {
         // A failed ASSERT returns from this lambda only; the case goes on and then fails at the
         // count of "again".
         ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
         write_all(log, "00:00:00.100000 Log opened\n00:00:01.000000 VMMDev: Guest Log: again\n");
       },
       true},
      {"truncated and written anew",
       [](const std::string& log) { write_all(log, "00:00:01.000000 VMMDev: Guest Log: again\n"); },
       true},
      {"same log, an older time appended",
       [](const std::string& log) {
         vmtest::append_all(log, "00:00:01.000000 VMMDev: Guest Log: again\n");
       },
       false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    SCRIPTED_VM v;
    v.vm_name = "orvex_test";
    make_vm_log("00:00:00.100000 Log opened\n05:00:00.000000 VMMDev: Guest Log: five hours in\n");
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr_first");
      v.report_guest_log_entries();
      err = cap.text();
    }
    // The rest depends on this entry having been reported: without 05:00:00 as the last time seen,
    // the older time in the same log would be shown too.
    ASSERT_EQ(vmtest::count_of(err, "Guest Log: five hours in\n"), 1) << err;
    c.change(vm_log_path());
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr_second");
      v.report_guest_log_entries();
      // A second pass over the new log: the changed log must be recognised as new once and not on
      // each pass, or "again" would appear twice.
      v.report_guest_log_entries();
      err = cap.text();
    }
    EXPECT_EQ(vmtest::count_of(err, "Guest Log: again\n"), c.reported ? 1 : 0) << err;
    EXPECT_EQ(vmtest::count_of(err, "five hours in"), 0) << err;
    remove((vm_log_path() + ".1").c_str());
  }
}

// A restarted wrapper (a new VM object in the same slot) first reads the log
// the previous VM process left: only the entries after the last one the
// previous run reported are new; the next VM process's log is new whole.
TEST_F(VboxBaseTest, GuestLogEntriesOfAnEarlierRunAreNotReportedAgain) {
  make_vm_log(
      "00:00:00.100000 Log opened\n"
      "00:00:01.000000 VMMDev: Guest Log: booted\n"
      "00:00:02.000000 VMMDev: Guest Log: working\n");
  std::string err;
  {
    // Lives only in this block, so the first run is over before the second VM object is made.
    SCRIPTED_VM first;
    first.vm_name = "orvex_test";
    vmtest::STDERR_CAPTURE cap(root + "/stderr_run1");
    first.report_guest_log_entries();
    err = cap.text();
  }
  ASSERT_EQ(vmtest::count_of(err, "Guest Log: working\n"), 1) << err;
  // Written after the last report of the first run, before it ended.
  vmtest::append_all(vm_log_path(), "00:00:03.000000 VMMDev: Guest Log: unreported\n");
  // Shares no members with `first`, so its own last reported time is unset when it begins; still,
  // the entries up to 00:00:02 must count as seen.
  SCRIPTED_VM second;
  second.vm_name = "orvex_test";
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr_run2");
    second.report_guest_log_entries();
    err = cap.text();
  }
  EXPECT_EQ(vmtest::count_of(err, "booted"), 0) << err;
  EXPECT_EQ(vmtest::count_of(err, "working"), 0) << err;
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: unreported\n"), 1) << err;
  // The second run's VM starts: a new log, reported from its first entry.
  ASSERT_EQ(rename(vm_log_path().c_str(), (vm_log_path() + ".1").c_str()), 0);
  // The entry's time, 00:00:01, is before the 00:00:03 just reported, so it appears only if the
  // log is recognised as a new one.
  write_all(vm_log_path(),
            "00:00:00.100000 Log opened\n00:00:01.000000 VMMDev: Guest Log: booted again\n");
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr_run2b");
    second.report_guest_log_entries();
    err = cap.text();
  }
  EXPECT_EQ(vmtest::count_of(err, "Guest Log: booted again\n"), 1) << err;
  remove((vm_log_path() + ".1").c_str());
}

// ---------------------------------------------------------------------------
// Floppy, configuration file, report

TEST_F(VboxBaseTest, FloppyDelegationNeedsTheJobFlagAndTheChannel) {
  // No channel exists yet, and the answer is 1, not sent, instead of a use of the empty pointer.
  EXPECT_EQ(vm.floppy_send("hello"), 1);

  std::string image = slot + "/floppy.img";
  vm.floppy.reset(new FloppyIONS::FloppyIO(image.c_str(), 0));
  ASSERT_TRUE(vm.floppy->ready());
  EXPECT_EQ(vm.floppy_send("hello"), 1);  // the job does not use the channel
  vm.job.enable_floppyio = true;
  // Now both conditions hold, flag and channel, and 0 means the text was written to the image.
  EXPECT_EQ(vm.floppy_send("hello guest"), 0);

  // Stands in for the guest's end on the same image. The message is already in there, so the image
  // must be opened with its contents kept.
  FloppyIONS::FloppyIO guest(image.c_str(), FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS |
                                                FloppyIONS::F_PEER_LAYOUT);
  std::string got;
  guest.receive(got);
  // Just the second text arrives; the "hello" refused earlier has left no trace in the channel.
  EXPECT_EQ(got, "hello guest");
}

TEST_F(VboxBaseTest, ConfigurationIsTheSettingsFileInTheSlot) {
  EXPECT_FALSE(vm.is_vm_configuration_available());
  mkdir((slot + "/orvex_test").c_str(), 0755);
  // The VM's directory alone is not enough, as it also exists when only logs were written there.
  EXPECT_FALSE(vm.is_vm_configuration_available());
  write_all(slot + "/orvex_test/orvex_test.vbox", "x");
  EXPECT_TRUE(vm.is_vm_configuration_available());
}

TEST_F(VboxBaseTest, HypervisorLogReport) {
  vm.vbox_user_home = home;
  write_all(home + "/VBoxSVC.log", "svc line\n");
  // A guest's line with a terminal escape and bytes that are not UTF-8.
  make_vm_log("vm line\n00:00:01.0 Guest Log: \x1b[2J\xff\xfe\n");
  write_all(slot + "/vbox_trace.txt", "trace line\n");
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    vm.report_hypervisor_logs(true);
    // Set after the first report, so the 256 in the expected text can only come from the second
    // one. The value is printed both ways, decimal 256 and hex 0x100.
    vm.exit_code = 0x100;
    vm.report_hypervisor_logs(false);
    err = cap.text();
  }
  // Compared as one exact string, blank lines included, so each section must appear once and in
  // this order. The escape byte and the two invalid bytes come out as the visible text \x1b, \xff
  // and \xfe, while the printable "[2J" stays as it is.
  EXPECT_EQ(err,
            "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line\n"
            "00:00:01.0 Guest Log: \\x1b[2J\\xff\\xfe\n\n"
            "    VM Trace Log:\n\ntrace line\n"
            "\n    VM Exit Code: 256 (0x100)\n\n");
}

TEST_F(VboxBaseTest, SlotDirectoryIsTheCurrentDirectory) {
  std::string dir;
  EXPECT_TRUE(vm.slot_directory(dir));
  // realpath may write up to PATH_MAX bytes, which is 4096 on Linux. The path is resolved first
  // because the current directory is reported without symbolic links, and the test's directory may
  // be reached through one.
  char real[4096];
  ASSERT_NE(realpath(slot.c_str(), real), nullptr);
  EXPECT_EQ(dir, real);
}

}  // namespace
