// Every reader of VBoxManage output. The first input byte picks the
// operation; the rest is what a stand-in VBoxManage (fake_vboxmanage.c,
// found first on PATH) prints for every command the operation runs. The
// runner's result-code parser also reads the text directly. Property: a
// result code comes only from a "VBoxManage: error: " line.
//
// The runner pauses between retries; here the pause returns at once (this
// file's orvex_sleep replaces the library's at link time), so a failing
// command costs only its spawns.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "vm/vbox/vbm_runner.h"
#include "vm/vbox/vbox_vm.h"

void orvex_sleep(double) {}

namespace {

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string& dir = enter_scratch_dir();
  std::string path =
      std::string(TQ_FUZZ_VBM_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  setenv("TQ_FUZZ_VBM_OUTPUT", (dir + "/vbm_output.txt").c_str(), 1);
  setenv("VBOX_USER_HOME", (dir + "/vbox_home").c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  setup();
  enter_scratch_dir();
  // Each command appends to the trace files; keep them from growing.
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");
  unsigned op = data[0];
  std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
  write_input_file("vbm_output.txt", data + 1, size - 1);
  // Codes come from VBoxManage's own error lines only: without one, none.
  if (output.find("VBoxManage: error: ") == std::string::npos && vbm_parse_result(output) != 0) {
    property_failed("a result code from a line that is not an error line", output);
  }

  vboxmanage::VBOX_VM vm;
  vm.vm_name = "fuzzvm";
  vm.vm_target = "fuzzvm";
  vm.image_filename = "vm_image.vdi";
  vm.floppy_image_filename = "vm_floppy.img";
  vm.job.enable_floppyio = (op & 0x80) != 0;
  std::string text;
  double bytes = 0;
  switch (op % 11) {
    case 0:
      vm.poll(true);
      break;
    case 1:
      vm.is_vm_registered();
      break;
    case 2:
      if (vm.query_network_bytes_sent(bytes) == 0 && std::isnan(bytes)) {
        property_failed("network byte count is not a number", output);
      }
      break;
    case 3:
      vm.query_default_bridge_interface(text);
      break;
    case 4:
      vm.query_guest_additions_iso(text);
      break;
    case 5:
      vm.check_host_ready(text);
      break;
    case 6:
      vm.has_remote_desktop_extpack();
      break;
    case 7:
      vm.query_virtualbox_version(vm.vbox_version_text);
      vm.virtualbox_version_newer_than(5, 0, 0);
      break;
    case 8:
      vm.remove_stale_registration();
      break;
    case 9:
      vm.delete_stale_snapshots(false);
      break;
    default:
      vm.is_disk_registered();
      break;
  }
  return 0;
}
