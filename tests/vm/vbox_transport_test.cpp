// The VirtualBox backend on a scripted command transport: no VBoxManage runs.
// What the VM sends, how it reads the answers, and the runner's retries of a
// locked session, on a simulated clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "common/stderr_capture.h"
#include "tests/vm/sim_clock.h"
#include "vm/vbox/vbm_runner.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// Answers each command with the next scripted (result, output) and records
// the argument vectors.
class SCRIPTED_TRANSPORT : public VBM_TRANSPORT {
 public:
  struct ANSWER {
    int result;
    std::string output;
  };
  std::deque<ANSWER> answers;
  std::vector<std::vector<std::string>> commands;

  int run(const std::vector<std::string>& argv, std::string& output) override {
    commands.push_back(argv);
    if (answers.empty()) {
      output.clear();
      return VBM_E_COMMAND_FAILED;
    }
    ANSWER a = answers.front();
    answers.pop_front();
    output = a.output;
    return a.result;
  }
};

class VboxTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.enter());  // the trace files go to the slot, the current directory
    vm.vm_name = vm.vm_target = "orvex_t";
    vm.set_clock(clock);
    vm.set_vbm_transport(transport);
  }
  tq_test::ScratchDir dir{"vbox_transport"};
  vmtest::SIM_CLOCK clock;
  SCRIPTED_TRANSPORT transport;
  vboxmanage::VBOX_VM vm;
};

TEST_F(VboxTransportTest, PollReadsTheStateOfItsOwnCommand) {
  struct CASE {
    const char* state;
    bool online, suspended, crashed;
  } cases[] = {
      {"running", true, false, false},
      {"paused", true, true, false},
      {"gurumeditation", false, false, true},
      {"poweroff", false, false, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.state);
    transport.commands.clear();
    transport.answers = {{0, "name=\"orvex_t\"\nVMState=\"" + std::string(c.state) +
                                 "\"\nVMStateChangeTime=\"2026-12-31T23:00:00\"\n"}};
    tq_test::StderrCapture capture;
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.online, c.online);
    EXPECT_EQ(vm.suspended, c.suspended);
    EXPECT_EQ(vm.crashed, c.crashed);
    ASSERT_EQ(transport.commands.size(), 1u);
    EXPECT_EQ(transport.commands[0], (std::vector<std::string>{"VBoxManage", "-q", "showvminfo",
                                                               "orvex_t", "--machinereadable"}));
  }
}

// A locked session is retried with a pause that doubles; the pause runs on
// the VM's clock, and pause() gives the neutral result when it never frees.
TEST_F(VboxTransportTest, LockedSessionIsRetriedOnTheClockThenReportedNeutrally) {
  const std::string locked =
      "VBoxManage: error: The machine 'orvex_t' is already locked for a session (0x80bb0007)\n";
  for (int i = 0; i < 6; i++) transport.answers.push_back({VBM_E_SESSION_LOCKED, locked});
  tq_test::StderrCapture capture;
  EXPECT_EQ(vm.pause(), ERR_VM_SESSION_LOCKED);
  EXPECT_FALSE(vm.suspended);
  EXPECT_EQ(transport.commands.size(), 6u);
  EXPECT_EQ(clock.pauses, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_NE(capture.text().find("Error in pause VM for VM"), std::string::npos) << capture.text();
}

}  // namespace
