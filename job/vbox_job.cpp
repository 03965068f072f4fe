// The job description file: defaults, parser, checks of shared-directory
// names and expansion of port-forwarding ranges.
#include "job/vbox_job.h"

#include <stdio.h>
#include <string.h>

#include <cmath>

#include "initdata/app_init_data.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "support/xml.h"

namespace {

constexpr int MAX_TCP_PORT = 65535;

bool valid_port(long long port) { return port >= 1 && port <= MAX_TCP_PORT; }

// An element the parser does not know (or whose value it could not read) is
// skipped whole, children included, with one line: a large job must not
// turn into one log line per nested tag.
// The token is the element's tag as read (a typed parser that failed on the
// element's value may have read on, but the name is still the token).
void skip_unknown(XML_READER& xp, const char* where) {
  if (xp.token[0] == '/') {
    wrapper_log("%s: unexpected end tag <%.64s> ignored", where, xp.token);
    return;
  }
  wrapper_log("%s: element <%.64s> not understood; skipped whole", where, xp.token);
  xp.skip_element(xp.token, false, where);
}

// Replaces a value that cannot be right by the default, naming the element.
void sane_number(double& value, double fallback, const char* element) {
  if (std::isfinite(value) && value >= 0) return;
  wrapper_log("ERROR: job description: %s %g cannot be right; using %g", element, value, fallback);
  value = fallback;
}

void sane_port(int& port, const char* element) {
  if (port >= 0 && port <= MAX_TCP_PORT) return;
  wrapper_log("ERROR: job description: %s %d is not a TCP port; ignored", element, port);
  port = 0;
}

}  // namespace

bool is_safe_shared_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() { clear(); }

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
  while (!xp.read_tag()) {
    if (!xp.token_is_tag) continue;
    if (xp.match_tag("/port_forward")) {
      if (!host_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (!guest_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (xp.parse_bool("is_remote", is_remote)) continue;
    if (xp.parse_int("host_port", host_port)) continue;
    if (xp.parse_int("guest_port", guest_port)) continue;
    if (xp.parse_int("nports", nports)) continue;
    skip_unknown(xp, "VBOX_PORT_FORWARD::parse()");
  }
  return ERR_XML_PARSE;
}

VBOX_INTERMEDIATE_UPLOAD::VBOX_INTERMEDIATE_UPLOAD() { clear(); }

void VBOX_INTERMEDIATE_UPLOAD::clear() {
  file.clear();
  reported = false;
  ignore = false;
}

VBOX_JOB::VBOX_JOB() { clear(); }

VBOX_JOB::~VBOX_JOB() {}

void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_vrel_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_mivo = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  minimum_checkpoint_interval = 600.0;
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
  hypervisor = "virtualbox";
  require_hardware_acceleration = false;
  // copy_to_shared and trickle_trigger_files are deliberately kept.
}

namespace {

// Appends a parsed rule, expanded to `nports` consecutive ports. Rules that
// would use a port outside 1..65535 are dropped whole, so a job cannot ask
// for ports the VM cannot forward. Past MAX_FORWARDED_PORTS in all nothing
// more is stored and `too_many` counts the ports asked for.
void store_port_forward(std::vector<VBOX_PORT_FORWARD>& rules, const VBOX_PORT_FORWARD& pf,
                        long long& too_many) {
  int n = pf.nports;
  if (n < 0) return;
  // 64 bits: two ints near their limit must not overflow here on i386.
  long long count = n ? n : 1;
  long long last_host = static_cast<long long>(pf.host_port) + count - 1;
  long long last_guest = static_cast<long long>(pf.guest_port) + count - 1;
  if (!valid_port(pf.host_port) || !valid_port(pf.guest_port) || !valid_port(last_host) ||
      !valid_port(last_guest)) {
    wrapper_log(
        "ERROR: port forwarding rule outside the ports 1 to 65535 ignored: host port %d, "
        "guest port %d, nports %d",
        pf.host_port, pf.guest_port, n);
    return;
  }
  if (too_many || static_cast<long long>(rules.size()) + count > MAX_FORWARDED_PORTS) {
    too_many += count;
    return;
  }
  VBOX_PORT_FORWARD rule = pf;
  rule.nports = 0;
  for (long long i = 0; i < count; i++) {
    rules.push_back(rule);
    rule.host_port++;
    rule.guest_port++;
  }
}

}  // namespace

int VBOX_JOB::parse() {
  long long too_many_ports = 0;
  int rc = parse_file(too_many_ports);
  sane_number(memory_size_mb, 0, "memory_size_mb");
  sane_number(minimum_checkpoint_interval, 600.0, "minimum_checkpoint_interval");
  if (!std::isfinite(job_duration)) {
    wrapper_log("ERROR: job description: job_duration %g cannot be right; using 0 (no limit)",
                job_duration);
    job_duration = 0;
  } else if (job_duration < 0) {
    wrapper_log(
        "ERROR: job description: job_duration %g is negative; the job ends at its first pass",
        job_duration);
  }
  sane_port(pf_host_port, "pf_host_port");
  sane_port(pf_guest_port, "pf_guest_port");
  if (too_many_ports) {
    long long asked = static_cast<long long>(port_forwards.size()) + too_many_ports;
    wrapper_log("ERROR: job description forwards %lld ports, more than the %d a job may forward",
                asked, MAX_FORWARDED_PORTS);
    port_forwards.clear();
    if (rc == 0) rc = ERR_XML_PARSE;
  }
  return rc;
}

int VBOX_JOB::parse_file(long long& too_many_ports) {
  char path[1024];
  orvex_resolve_logical_name("vbox_job.xml", path, sizeof(path));
  unique_file file(orvex_fopen(path, "r"));
  if (!file) {
    wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  IO_STREAM in;
  in.attach_file(file.get());
  XML_READER xp(&in);
  if (!xp.read_start_tag("vbox_job")) return ERR_XML_PARSE;

  // Every name below is taken relative to the shared directory (or, for
  // copy_to_shared, copied into it); one that could leave it ends the parse.
  auto safe = [](const std::string& name) {
    if (is_safe_shared_name(name)) return true;
    wrapper_log("ERROR: unsafe file name in job description: %s", name.c_str());
    return false;
  };

  std::string str;
  // Stray text is never echoed (it may be large): it is counted and the
  // count logged once.
  long long stray_texts = 0;
  auto report_stray = [&stray_texts]() {
    if (stray_texts) {
      wrapper_log("VBOX_JOB::parse(): %lld stray text(s) outside any element skipped", stray_texts);
    }
  };
  while (!xp.read_tag()) {
    if (!xp.token_is_tag) {
      stray_texts++;
      continue;
    }
    if (xp.match_tag("/vbox_job")) {
      report_stray();
      return 0;
    }
    if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
    if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
    if (xp.parse_string("os_name", os_name)) continue;
    if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
    if (xp.parse_double("job_duration", job_duration)) continue;
    if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
    if (xp.parse_string("fraction_done_filename", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      fraction_done_filename = str;
      continue;
    }
    if (xp.parse_bool("enable_vrel_dataformat", enable_vrel_dataformat)) continue;
    if (xp.parse_bool("enable_network", enable_network)) continue;
    if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
    if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
    if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
    if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
    if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
    if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
    if (xp.parse_bool("enable_mivo", enable_mivo)) continue;
    if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
    if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
    if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) continue;
    if (xp.parse_string("hypervisor", hypervisor)) {
      trim_whitespace(hypervisor);
      continue;
    }
    if (xp.parse_bool("require_hardware_acceleration", require_hardware_acceleration)) continue;
    if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
    if (xp.parse_int("pf_host_port", pf_host_port)) continue;
    if (xp.parse_string("copy_to_shared", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      copy_to_shared.push_back(str);
      continue;
    }
    if (xp.parse_string("trickle_trigger_file", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      trickle_trigger_files.push_back(str);
      continue;
    }
    if (xp.parse_string("completion_trigger_file", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      completion_trigger_file = str;
      continue;
    }
    if (xp.parse_string("temporary_exit_trigger_file", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      temporary_exit_trigger_file = str;
      continue;
    }
    if (xp.parse_string("intermediate_upload_file", str)) {
      if (!safe(str)) return ERR_XML_PARSE;
      VBOX_INTERMEDIATE_UPLOAD iu;
      iu.file = str;
      intermediate_upload_files.push_back(iu);
      continue;
    }
    if (xp.match_tag("port_forward")) {
      VBOX_PORT_FORWARD pf;
      pf.clear();
      // A rule without its ports has been reported by its parser and is
      // dropped: a 0 would only make the VM creation fail later.
      if (pf.parse(xp) == 0) store_port_forward(port_forwards, pf, too_many_ports);
      continue;
    }
    skip_unknown(xp, "VBOX_JOB::parse()");
  }
  report_stray();
  return ERR_XML_PARSE;
}

std::string peek_job_hypervisor() {
  char path[1024];
  orvex_resolve_logical_name("vbox_job.xml", path, sizeof(path));
  std::string text;
  if (read_file_string(path, text, 1 << 20)) return std::string();
  size_t open = text.find("<hypervisor>");
  if (open == std::string::npos) return std::string();
  open += strlen("<hypervisor>");
  size_t close = text.find("</hypervisor>", open);
  if (close == std::string::npos) return std::string();
  std::string value = text.substr(open, close - open);
  trim_whitespace(value);
  return value;
}
