// The job description file: defaults, parser, checks of shared-directory
// names and expansion of port-forwarding ranges.
#include "job/vbox_job.h"

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <utility>

#include "initdata/app_init_data.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "support/xml.h"

namespace {

constexpr int MAX_TCP_PORT = 65535;

// The elements of vbox_job, in the order the parser tries them.
const char* const JOB_ELEMENT_NAMES[] = {
    "vm_disk_controller_type",
    "vm_disk_controller_model",
    "os_name",
    "memory_size_mb",
    "job_duration",
    "minimum_checkpoint_interval",
    "fraction_done_filename",
    "enable_vrel_dataformat",
    "enable_network",
    "network_bridged_mode",
    "enable_shared_directory",
    "enable_floppyio",
    "enable_cache_disk",
    "enable_isocontextualization",
    "enable_remotedesktop",
    "enable_mivo",
    "enable_graphics_support",
    "enable_vm_savestate_usage",
    "disable_automatic_checkpoints",
    "hypervisor",
    "require_hardware_acceleration",
    "enable_host_loopback",
    "pf_guest_port",
    "pf_host_port",
    "copy_to_shared",
    "trickle_trigger_file",
    "completion_trigger_file",
    "temporary_exit_trigger_file",
    "intermediate_upload_file",
    "port_forward",
};

// The children of port_forward: is_remote (bool), then the ints host_port,
// guest_port and nports.
const char* const PORT_FORWARD_ELEMENT_NAMES[] = {"is_remote", "host_port", "guest_port", "nports"};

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
    if (xp.parse_bool(PORT_FORWARD_ELEMENT_NAMES[0], is_remote)) continue;
    if (xp.parse_int(PORT_FORWARD_ELEMENT_NAMES[1], host_port)) continue;
    if (xp.parse_int(PORT_FORWARD_ELEMENT_NAMES[2], guest_port)) continue;
    if (xp.parse_int(PORT_FORWARD_ELEMENT_NAMES[3], nports)) continue;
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
  enable_host_loopback = false;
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

std::vector<std::string> vbox_job_element_names() {
  return std::vector<std::string>(std::begin(JOB_ELEMENT_NAMES), std::end(JOB_ELEMENT_NAMES));
}

std::vector<std::string> port_forward_element_names() {
  return std::vector<std::string>(std::begin(PORT_FORWARD_ELEMENT_NAMES),
                                  std::end(PORT_FORWARD_ELEMENT_NAMES));
}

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
  // The reader of element JOB_ELEMENT_NAMES[i] is readers[i], called with
  // that name, so the list of names is the parser's own. Each answers
  // whether it took the element (false: not its name, or a value that could
  // not be read) and sets `failed` when the element must end the parse.
  bool failed = false;
  using READER = std::function<bool(const char* name)>;
  auto safe_string = [&](std::function<void(const std::string&)> store) -> READER {
    return [&, store](const char* name) {
      if (!xp.parse_string(name, str)) return false;
      if (!safe(str)) {
        failed = true;
      } else {
        store(str);
      }
      return true;
    };
  };
  auto string_field = [&](std::string& field) -> READER {
    return [&](const char* name) { return xp.parse_string(name, field); };
  };
  auto double_field = [&](double& field) -> READER {
    return [&](const char* name) { return xp.parse_double(name, field); };
  };
  auto bool_field = [&](bool& field) -> READER {
    return [&](const char* name) { return xp.parse_bool(name, field); };
  };
  auto int_field = [&](int& field) -> READER {
    return [&](const char* name) { return xp.parse_int(name, field); };
  };
  const READER readers[] = {
      string_field(vm_disk_controller_type),
      string_field(vm_disk_controller_model),
      string_field(os_name),
      double_field(memory_size_mb),
      double_field(job_duration),
      double_field(minimum_checkpoint_interval),
      safe_string([this](const std::string& v) { fraction_done_filename = v; }),
      bool_field(enable_vrel_dataformat),
      bool_field(enable_network),
      bool_field(network_bridged_mode),
      bool_field(enable_shared_directory),
      bool_field(enable_floppyio),
      bool_field(enable_cache_disk),
      bool_field(enable_isocontextualization),
      bool_field(enable_remotedesktop),
      bool_field(enable_mivo),
      bool_field(enable_graphics_support),
      bool_field(enable_vm_savestate_usage),
      bool_field(disable_automatic_checkpoints),
      [&](const char* name) {
        if (!xp.parse_string(name, hypervisor)) return false;
        trim_whitespace(hypervisor);
        return true;
      },
      bool_field(require_hardware_acceleration),
      bool_field(enable_host_loopback),
      int_field(pf_guest_port),
      int_field(pf_host_port),
      safe_string([this](const std::string& v) { copy_to_shared.push_back(v); }),
      safe_string([this](const std::string& v) { trickle_trigger_files.push_back(v); }),
      safe_string([this](const std::string& v) { completion_trigger_file = v; }),
      safe_string([this](const std::string& v) { temporary_exit_trigger_file = v; }),
      safe_string([this](const std::string& v) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.file = v;
        intermediate_upload_files.push_back(iu);
      }),
      [&](const char* name) {
        if (!xp.match_tag(name)) return false;
        VBOX_PORT_FORWARD pf;
        pf.clear();
        // A rule without its ports has been reported by its parser and is
        // dropped: a 0 would only make the VM creation fail later.
        if (pf.parse(xp) == 0) store_port_forward(port_forwards, pf, too_many_ports);
        return true;
      },
  };
  static_assert(std::size(readers) == std::size(JOB_ELEMENT_NAMES), "one reader per element");
  while (!xp.read_tag()) {
    if (!xp.token_is_tag) {
      stray_texts++;
      continue;
    }
    if (xp.match_tag("/vbox_job")) {
      report_stray();
      return 0;
    }
    bool taken = false;
    for (size_t i = 0; i < std::size(readers) && !taken; i++) {
      taken = readers[i](JOB_ELEMENT_NAMES[i]);
    }
    if (failed) return ERR_XML_PARSE;
    if (taken) continue;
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
