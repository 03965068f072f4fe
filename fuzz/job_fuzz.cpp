// The job description as the wrapper reads it at start-up. Properties: every
// port kept is a TCP port (1..65535; 0 only for "not given" of the single
// rule), every shared-directory name kept stays inside that directory, the
// forwarding rules stay within their bound, and the numbers kept are finite
// and not negative (the job duration only finite).
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "job/vbox_job.h"

namespace {

void check_port(const char* what, int port, bool zero_allowed) {
  if ((zero_allowed && port == 0) || (port >= 1 && port <= 65535)) return;
  property_failed(what, std::to_string(port));
}

void check_name(const char* what, const std::string& name, bool empty_allowed) {
  if ((empty_allowed && name.empty()) || is_safe_shared_name(name)) return;
  property_failed(what, name);
}

void check_number(const char* what, double value) {
  if (std::isfinite(value) && value >= 0) return;
  property_failed(what, std::to_string(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_dir();
  write_input_file("vbox_job.xml", data, size);
  VBOX_JOB job;
  job.parse();
  check_port("pf_host_port", job.pf_host_port, true);
  check_port("pf_guest_port", job.pf_guest_port, true);
  if (job.port_forwards.size() > static_cast<size_t>(MAX_FORWARDED_PORTS)) {
    property_failed("too many forwarded ports", std::to_string(job.port_forwards.size()));
  }
  for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
    check_port("forwarded host port", pf.host_port, false);
    check_port("forwarded guest port", pf.guest_port, false);
    if (pf.nports != 0) property_failed("stored rule with nports", std::to_string(pf.nports));
  }
  check_name("fraction_done_filename", job.fraction_done_filename, true);
  check_name("completion_trigger_file", job.completion_trigger_file, true);
  check_name("temporary_exit_trigger_file", job.temporary_exit_trigger_file, true);
  for (const std::string& n : job.copy_to_shared) check_name("copy_to_shared", n, false);
  for (const std::string& n : job.trickle_trigger_files)
    check_name("trickle_trigger_file", n, false);
  for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_files) {
    check_name("intermediate_upload_file", u.file, false);
  }
  check_number("memory_size_mb", job.memory_size_mb);
  // A negative duration is kept on purpose: the job ends at its first pass.
  if (!std::isfinite(job.job_duration))
    property_failed("job_duration", std::to_string(job.job_duration));
  check_number("minimum_checkpoint_interval", job.minimum_checkpoint_interval);
  return 0;
}
