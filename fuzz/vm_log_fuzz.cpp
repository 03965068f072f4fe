// The VM log as the wrapper reads it: the VM process id, the guest's log
// entries it reports and the checks that classify failures. Property: a
// process id taken from the log is positive and never the wrapper's own.
// The log cannot know the fuzzer's process id, so "@@" in the input stands
// for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "vm/vbox/vbox_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  mkdir("fuzzvm", 0700);
  mkdir("fuzzvm/Logs", 0700);
  std::string log(reinterpret_cast<const char*>(data), size);
  const std::string self = std::to_string(getpid());
  for (size_t at = log.find("@@"); at != std::string::npos; at = log.find("@@", at)) {
    log.replace(at, 2, self);
    at += self.size();
  }
  write_input_file("fuzzvm/Logs/VBox.log", reinterpret_cast<const uint8_t*>(log.data()),
                   log.size());
  vboxmanage::VBOX_VM vm;
  vm.vm_name = "fuzzvm";
  vm.vm_target = "fuzzvm";
  if (vm.query_vm_process_id() == 0 && (vm.vm_pid <= 0 || vm.vm_pid == getpid())) {
    property_failed("process id from the VM log", std::to_string(vm.vm_pid));
  }
  vm.report_guest_log_entries();
  vm.read_vm_log(vm.vm_log, true, 8192);
  vm.log_shows_hwaccel_disabled();
  vm.log_shows_hwaccel_in_use();
  vm.log_shows_hwaccel_unsupported();
  vm.log_shows_powerup_failure();
  vm.log_shows_host_out_of_memory();
  vm.log_shows_guest_out_of_memory();
  return 0;
}
